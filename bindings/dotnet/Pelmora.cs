// Pelmora.cs - pelmora.dll for C#, on .NET Framework 4.x and .NET 6 or later,
// in 32-bit and 64-bit processes. Add this file to your project.
//
// A 32-bit process (platform target x86) loads bin\pelmora.dll of the SDK;
// a 64-bit one (x64, or AnyCPU without "Prefer 32-bit") loads
// x64\bin\pelmora.dll, with pelmora-host.exe beside it. Put the one that
// matches beside your program: DllImport finds "pelmora.dll" there.
//
//   using (new Pelmora.Library())                  // Pelmora_Init; throws PelmoraException
//   {
//       var daq = new Pelmora.Device("daq0");      // or new Pelmora.Device(0), by number
//       daq.WriteInt32(0x10, 42);
//       int v = daq.ReadInt32(0x10);
//       uint bytes = daq.Size;
//   }
//
// Pelmora.Native holds the 25 exports as they are, each returning the
// status; the other classes throw PelmoraException for a status other than 0.
using System;
using System.Runtime.InteropServices;

namespace Pelmora
{
    /// <summary>The status codes of pelmora.h. A provider's own negative
    /// results share this value space and have no name here.</summary>
    public enum Status
    {
        Ok = 0,
        RuntimeNotRegistered = -1000,
        ProviderFileNotFound = -1001,
        LoadLibraryFailed = -1002,
        EntryPointMissing = -1003,
        OffsetInvalid = -1004,
        DeviceNotFound = -1005,
        OutOfMemory = -1006,
        RegistryReadError = -1007,
        InvalidParameter = -1008,
        ProviderUnknownError = -1009
    }

    /// <summary>The 25 exports of pelmora.dll, declared as pelmora.h
    /// declares them: __stdcall (which a 64-bit process ignores), C's int,
    /// short, unsigned int, char, float and double as int, short, uint,
    /// sbyte, float and double, and device names as zero-terminated strings
    /// in the active code page.</summary>
    /// <remarks>A device name that the code page cannot hold throws
    /// ArgumentException rather than reaching the library as a look-alike
    /// (best-fit mapping is off).</remarks>
    public static class Native
    {
        public const string Dll = "pelmora.dll";

        // ---- Lifecycle ----
        [DllImport(Dll, EntryPoint = "Pelmora_Init", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_Init();

        [DllImport(Dll, EntryPoint = "Pelmora_Uninit", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_Uninit();

        // ---- Messages ----
        // Static, read-only text: an IntPtr, as a string return would make
        // the marshaller free it. GetErrorString below makes it a string.
        [DllImport(Dll, EntryPoint = "Pelmora_GetErrorString", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr Pelmora_GetErrorString(int errorCode);

        // ---- Access by device number ----
        [DllImport(Dll, EntryPoint = "Pelmora_ReadInteger", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_ReadInteger(short daqDevNum, uint offset, out int val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadShort", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_ReadShort(short daqDevNum, uint offset, out short val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadByte", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_ReadByte(short daqDevNum, uint offset, out sbyte val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadFloat", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_ReadFloat(short daqDevNum, uint offset, out float val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadDouble", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_ReadDouble(short daqDevNum, uint offset, out double val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteInteger", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_WriteInteger(short daqDevNum, uint offset, int val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteShort", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_WriteShort(short daqDevNum, uint offset, short val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteByte", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_WriteByte(short daqDevNum, uint offset, sbyte val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteFloat", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_WriteFloat(short daqDevNum, uint offset, float val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteDouble", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_WriteDouble(short daqDevNum, uint offset, double val);

        [DllImport(Dll, EntryPoint = "Pelmora_SharedMemorySize", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Pelmora_SharedMemorySize(short deviceNumber, out uint sharedMemory_inBytes);

        // ---- Access by device name ----
        [DllImport(Dll, EntryPoint = "Pelmora_ReadIntegerByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_ReadIntegerByName(string deviceName, uint offset, out int val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadShortByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_ReadShortByName(string deviceName, uint offset, out short val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadByteByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_ReadByteByName(string deviceName, uint offset, out sbyte val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadFloatByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_ReadFloatByName(string deviceName, uint offset, out float val);

        [DllImport(Dll, EntryPoint = "Pelmora_ReadDoubleByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_ReadDoubleByName(string deviceName, uint offset, out double val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteIntegerByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_WriteIntegerByName(string deviceName, uint offset, int val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteShortByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_WriteShortByName(string deviceName, uint offset, short val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteByteByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_WriteByteByName(string deviceName, uint offset, sbyte val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteFloatByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_WriteFloatByName(string deviceName, uint offset, float val);

        [DllImport(Dll, EntryPoint = "Pelmora_WriteDoubleByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_WriteDoubleByName(string deviceName, uint offset, double val);

        [DllImport(Dll, EntryPoint = "Pelmora_SharedMemorySizeByName", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Pelmora_SharedMemorySizeByName(string deviceName, out uint sharedMemory_inBytes);

        /// <summary>The library's message for a status ("Device not found.").</summary>
        public static string GetErrorString(int errorCode)
        {
            return Marshal.PtrToStringAnsi(Pelmora_GetErrorString(errorCode));
        }
    }

    /// <summary>A call of pelmora.dll that returned a status other than 0:
    /// Status is that status (-1005), Message the library's message.</summary>
    public class PelmoraException : Exception
    {
        public PelmoraException(int status)
            : base(Native.GetErrorString(status))
        {
            Status = status;
        }

        /// <summary>The status as the library returned it.</summary>
        public int Status { get; private set; }

        /// <summary>Throws for a status other than 0.</summary>
        public static void Check(int status)
        {
            if (status != 0)
                throw new PelmoraException(status);
        }
    }

    /// <summary>Pelmora_Init when made, Pelmora_Uninit when disposed.</summary>
    /// <remarks>The library does not count: Pelmora_Init returns at once
    /// while a provider is bound, and the first Pelmora_Uninit unloads it for
    /// every caller. Make one Library per process, for as long as any thread
    /// may call, and dispose of it once no call can still start.</remarks>
    public sealed class Library : IDisposable
    {
        private bool bound;

        public Library()
        {
            PelmoraException.Check(Native.Pelmora_Init());
            bound = true;
        }

        public void Dispose()
        {
            if (bound)
            {
                bound = false;
                Native.Pelmora_Uninit();
            }
        }
    }

    /// <summary>A device, by number or by name, and typed access to its
    /// shared memory. Making one calls nothing: whether the device exists is
    /// the answer of its first access (-1005). Each method throws
    /// PelmoraException for a status other than 0.</summary>
    public sealed class Device
    {
        private readonly short number;
        private readonly string name;

        public Device(short number)
        {
            this.number = number;
        }

        /// <summary>A device by name; the name goes to the library in the
        /// active code page. A NUL in it, which the library would take as the
        /// end of a shorter name, throws ArgumentException.</summary>
        public Device(string name)
        {
            if (name == null)
                throw new ArgumentNullException("name");
            if (name.IndexOf('\0') >= 0)
                throw new ArgumentException("a device name holds no NUL", "name");
            this.name = name;
        }

        public bool ByName { get { return name != null; } }
        public short Number { get { return number; } }
        public string Name { get { return name; } }

        /// <summary>The size of the device's shared memory in bytes.</summary>
        public uint Size
        {
            get
            {
                uint bytes;
                PelmoraException.Check(name != null ? Native.Pelmora_SharedMemorySizeByName(name, out bytes)
                                                    : Native.Pelmora_SharedMemorySize(number, out bytes));
                return bytes;
            }
        }

        public byte ReadByte(uint offset)
        {
            sbyte value;
            PelmoraException.Check(name != null ? Native.Pelmora_ReadByteByName(name, offset, out value)
                                                : Native.Pelmora_ReadByte(number, offset, out value));
            return unchecked((byte)value);
        }

        public short ReadInt16(uint offset)
        {
            short value;
            PelmoraException.Check(name != null ? Native.Pelmora_ReadShortByName(name, offset, out value)
                                                : Native.Pelmora_ReadShort(number, offset, out value));
            return value;
        }

        public int ReadInt32(uint offset)
        {
            int value;
            PelmoraException.Check(name != null ? Native.Pelmora_ReadIntegerByName(name, offset, out value)
                                                : Native.Pelmora_ReadInteger(number, offset, out value));
            return value;
        }

        public float ReadSingle(uint offset)
        {
            float value;
            PelmoraException.Check(name != null ? Native.Pelmora_ReadFloatByName(name, offset, out value)
                                                : Native.Pelmora_ReadFloat(number, offset, out value));
            return value;
        }

        public double ReadDouble(uint offset)
        {
            double value;
            PelmoraException.Check(name != null ? Native.Pelmora_ReadDoubleByName(name, offset, out value)
                                                : Native.Pelmora_ReadDouble(number, offset, out value));
            return value;
        }

        public void WriteByte(uint offset, byte value)
        {
            sbyte bits = unchecked((sbyte)value);
            PelmoraException.Check(name != null ? Native.Pelmora_WriteByteByName(name, offset, bits)
                                                : Native.Pelmora_WriteByte(number, offset, bits));
        }

        public void WriteInt16(uint offset, short value)
        {
            PelmoraException.Check(name != null ? Native.Pelmora_WriteShortByName(name, offset, value)
                                                : Native.Pelmora_WriteShort(number, offset, value));
        }

        public void WriteInt32(uint offset, int value)
        {
            PelmoraException.Check(name != null ? Native.Pelmora_WriteIntegerByName(name, offset, value)
                                                : Native.Pelmora_WriteInteger(number, offset, value));
        }

        public void WriteSingle(uint offset, float value)
        {
            PelmoraException.Check(name != null ? Native.Pelmora_WriteFloatByName(name, offset, value)
                                                : Native.Pelmora_WriteFloat(number, offset, value));
        }

        public void WriteDouble(uint offset, double value)
        {
            PelmoraException.Check(name != null ? Native.Pelmora_WriteDoubleByName(name, offset, value)
                                                : Native.Pelmora_WriteDouble(number, offset, value));
        }
    }
}
