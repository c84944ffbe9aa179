// Declarations of the pelmora package (CommonJS and ES module entries alike).

/** The value types, by the names of the pelmora tool. */
export type ValueType = 'byte' | 'short' | 'int' | 'float' | 'double';

/** The typed arrays whose elements are numbers. */
export type NumberArray = Int8Array | Uint8Array | Uint8ClampedArray | Int16Array | Uint16Array |
  Int32Array | Uint32Array | Float32Array | Float64Array;

export interface OpenOptions {
  /** The pelmora.dll to load; by default bin/<process.arch>/pelmora.dll in this package. */
  library?: string;
}

/**
 * Loads pelmora.dll (unless it is loaded already) and calls Pelmora_Init.
 * Throws PelmoraError with the library's status when Pelmora_Init fails.
 */
export declare function open(options?: OpenOptions): void;

/**
 * Calls Pelmora_Uninit, which unloads the provider; open() may follow again.
 * Before anything is loaded it does nothing.
 */
export declare function close(): void;

/**
 * A device by its number (an integer from -32768 to 32767) or its name, which
 * goes to the library in the active code page. Throws TypeError or RangeError
 * for anything else, or for a name the code page cannot hold; calls nothing.
 */
export declare function device(numberOrName: number | string): Device;

export interface Device {
  /** The device number, or undefined for a device named by a string. */
  readonly number: number | undefined;
  /** The device name, or undefined for a device given by its number. */
  readonly name: string | undefined;
  /** The value at the offset; a byte reads as 0 to 255. */
  read(type: ValueType, offset: number): number;
  /** count values at consecutive offsets. */
  read(type: ValueType, offset: number, count: number): number[];
  /**
   * Writes the value, or the values at consecutive offsets. Every value is
   * checked before the first call (a byte takes -128 to 255); several values
   * are written only if the device holds them all.
   */
  write(type: ValueType, offset: number, value: number | readonly number[] | NumberArray): void;
  /** The size of the device's shared memory, in bytes. */
  size(): number;
}

/** A call of the library that returned a status other than 0. */
export declare class PelmoraError extends Error {
  constructor(code: number, call: string, message: string);
  /** The status, such as -1005. */
  readonly code: number;
  /** The status's name in pelmora.h (StatusDeviceNotFound), or 'PelmoraError' for another code. */
  name: string;
  /** The call and its arguments, such as 'Pelmora_ReadInteger(9, 0x0)'. */
  readonly call: string;
}

/** The library's status codes, by the names of pelmora.h. */
export declare const Status: {
  readonly StatusOk: 0;
  readonly StatusRuntimeNotRegistered: -1000;
  readonly StatusProviderFileNotFound: -1001;
  readonly StatusLoadLibraryFailed: -1002;
  readonly StatusEntryPointMissing: -1003;
  readonly StatusOffsetInvalid: -1004;
  readonly StatusDeviceNotFound: -1005;
  readonly StatusOutOfMemory: -1006;
  readonly StatusRegistryReadError: -1007;
  readonly StatusInvalidParameter: -1008;
  readonly StatusProviderUnknownError: -1009;
};

/** The names of the value types. */
export declare const types: readonly ValueType[];

/**
 * A device name for the raw functions: a string (converted to the active code
 * page; RangeError for one it cannot hold), the name's bytes as they are, or null.
 */
export type DeviceName = string | Uint8Array | null;

/**
 * Receives a value read: an array of one element, a typed array of the type
 * (or of the other sign of its width), or null.
 */
export type Out<T extends ArrayBufferView> = number[] | T | null;

/**
 * The 25 functions of pelmora.dll as they are: each returns the library's
 * status (Pelmora_GetErrorString its message), and a read or size query
 * stores its value in the first element of its last argument.
 */
export interface RawFunctions {
  /** The full path of the loaded pelmora.dll. */
  readonly library: string;
  Pelmora_Init(): number;
  Pelmora_Uninit(): number;
  Pelmora_GetErrorString(errorCode: number): string;

  Pelmora_ReadInteger(daqDevNum: number, offset: number, val: Out<Int32Array | Uint32Array>): number;
  Pelmora_ReadShort(daqDevNum: number, offset: number, val: Out<Int16Array | Uint16Array>): number;
  Pelmora_ReadByte(daqDevNum: number, offset: number, val: Out<Int8Array | Uint8Array | Uint8ClampedArray>): number;
  Pelmora_ReadFloat(daqDevNum: number, offset: number, val: Out<Float32Array>): number;
  Pelmora_ReadDouble(daqDevNum: number, offset: number, val: Out<Float64Array>): number;
  Pelmora_WriteInteger(daqDevNum: number, offset: number, val: number): number;
  Pelmora_WriteShort(daqDevNum: number, offset: number, val: number): number;
  Pelmora_WriteByte(daqDevNum: number, offset: number, val: number): number;
  Pelmora_WriteFloat(daqDevNum: number, offset: number, val: number): number;
  Pelmora_WriteDouble(daqDevNum: number, offset: number, val: number): number;
  Pelmora_SharedMemorySize(deviceNumber: number, sharedMemory_inBytes: Out<Uint32Array | Int32Array>): number;

  Pelmora_ReadIntegerByName(deviceName: DeviceName, offset: number, val: Out<Int32Array | Uint32Array>): number;
  Pelmora_ReadShortByName(deviceName: DeviceName, offset: number, val: Out<Int16Array | Uint16Array>): number;
  Pelmora_ReadByteByName(deviceName: DeviceName, offset: number, val: Out<Int8Array | Uint8Array | Uint8ClampedArray>): number;
  Pelmora_ReadFloatByName(deviceName: DeviceName, offset: number, val: Out<Float32Array>): number;
  Pelmora_ReadDoubleByName(deviceName: DeviceName, offset: number, val: Out<Float64Array>): number;
  Pelmora_WriteIntegerByName(deviceName: DeviceName, offset: number, val: number): number;
  Pelmora_WriteShortByName(deviceName: DeviceName, offset: number, val: number): number;
  Pelmora_WriteByteByName(deviceName: DeviceName, offset: number, val: number): number;
  Pelmora_WriteFloatByName(deviceName: DeviceName, offset: number, val: number): number;
  Pelmora_WriteDoubleByName(deviceName: DeviceName, offset: number, val: number): number;
  Pelmora_SharedMemorySizeByName(deviceName: DeviceName,
                                 sharedMemory_inBytes: Out<Uint32Array | Int32Array>): number;
}

/**
 * Loads pelmora.dll (once per process) and returns its 25 functions. A
 * second call with another file throws.
 */
export declare function load(options?: OpenOptions): RawFunctions;
