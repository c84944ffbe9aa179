/* The public header on its own, twice, with nothing before it: every
 * prototype must have exactly the type an application expects. Built as C
 * and as C++ with every warning an error; building is the check. */
#include "pelmora.h"
#include "pelmora.h"

/* Pins the type of each public function by assigning it, without a cast, to a pointer type written
   out here independently of the header. A changed parameter, return type or calling convention
   then stops the build instead of surprising an application. The status values are pinned in the
   same way, through an array type whose size turns negative, and so illegal, if one of them
   differs. Nothing has to run for this; the one function only gives the assignments a place and
   uses their results. */
typedef int(PELMORA_CALL *VoidFn)(void);
/* The return type is char * without const, and a header that added const would not match. */
typedef char *(PELMORA_CALL *MessageFn)(int);
/* The read types share one shape: device number, byte offset, then a pointer that receives the
   value. Only the type pointed to varies, and that is what tells the five apart. */
typedef int(PELMORA_CALL *ReadIntegerFn)(short, unsigned int, int *);
typedef int(PELMORA_CALL *ReadShortFn)(short, unsigned int, short *);
/* Plain char is a type distinct from both signed char and unsigned char, so a header using either
   of those would be rejected. */
typedef int(PELMORA_CALL *ReadByteFn)(short, unsigned int, char *);
typedef int(PELMORA_CALL *ReadFloatFn)(short, unsigned int, float *);
typedef int(PELMORA_CALL *ReadDoubleFn)(short, unsigned int, double *);
/* Writes take the value itself in the place where reads take a pointer. */
typedef int(PELMORA_CALL *WriteIntegerFn)(short, unsigned int, int);
typedef int(PELMORA_CALL *WriteShortFn)(short, unsigned int, short);
typedef int(PELMORA_CALL *WriteByteFn)(short, unsigned int, char);
/* With a full prototype a float argument is passed as float and not promoted to double, so this
   type and the next are not interchangeable. */
typedef int(PELMORA_CALL *WriteFloatFn)(short, unsigned int, float);
typedef int(PELMORA_CALL *WriteDoubleFn)(short, unsigned int, double);
/* The size query has no offset; the size comes back through the pointer, since the return value
   carries the status. */
typedef int(PELMORA_CALL *SizeFn)(short, unsigned int *);
/* The types from here on swap the device number for a name the library may only read; the
   remaining parameters are as above. */
typedef int(PELMORA_CALL *ReadIntegerByNameFn)(const char *, unsigned int, int *);
typedef int(PELMORA_CALL *ReadShortByNameFn)(const char *, unsigned int, short *);
typedef int(PELMORA_CALL *ReadByteByNameFn)(const char *, unsigned int, char *);
typedef int(PELMORA_CALL *ReadFloatByNameFn)(const char *, unsigned int, float *);
typedef int(PELMORA_CALL *ReadDoubleByNameFn)(const char *, unsigned int, double *);
typedef int(PELMORA_CALL *WriteIntegerByNameFn)(const char *, unsigned int, int);
typedef int(PELMORA_CALL *WriteShortByNameFn)(const char *, unsigned int, short);
typedef int(PELMORA_CALL *WriteByteByNameFn)(const char *, unsigned int, char);
typedef int(PELMORA_CALL *WriteFloatByNameFn)(const char *, unsigned int, float);
typedef int(PELMORA_CALL *WriteDoubleByNameFn)(const char *, unsigned int, double);
typedef int(PELMORA_CALL *SizeByNameFn)(const char *, unsigned int *);

/* The status codes are compile-time constants of these values. */
typedef char CodesHaveTheirValues[(StatusOk == 0 && StatusRuntimeNotRegistered == -1000 &&
                                   StatusProviderFileNotFound == -1001 &&
                                   StatusLoadLibraryFailed == -1002 &&
                                   StatusEntryPointMissing == -1003 &&
                                   StatusOffsetInvalid == -1004 && StatusDeviceNotFound == -1005 &&
                                   StatusOutOfMemory == -1006 && StatusRegistryReadError == -1007 &&
                                   StatusInvalidParameter == -1008 &&
                                   StatusProviderUnknownError == -1009)
                                      ? 1
                                      : -1];

/* Declared before it is defined because compilers can warn about an external function without an
   earlier prototype, and a warning ends this build. */
int PelmoraHeaderCheck(void);

int PelmoraHeaderCheck(void)
{
    /* The initialisers down to sizeByName are the real check. A cast on one of them would silence
       the mismatch it is there to catch, so a new public function needs a typedef and a plain
       assignment. */
    VoidFn init = Pelmora_Init;
    VoidFn uninit = Pelmora_Uninit;
    MessageFn message = Pelmora_GetErrorString;
    ReadIntegerFn readInteger = Pelmora_ReadInteger;
    ReadShortFn readShort = Pelmora_ReadShort;
    ReadByteFn readByte = Pelmora_ReadByte;
    ReadFloatFn readFloat = Pelmora_ReadFloat;
    ReadDoubleFn readDouble = Pelmora_ReadDouble;
    WriteIntegerFn writeInteger = Pelmora_WriteInteger;
    WriteShortFn writeShort = Pelmora_WriteShort;
    WriteByteFn writeByte = Pelmora_WriteByte;
    WriteFloatFn writeFloat = Pelmora_WriteFloat;
    WriteDoubleFn writeDouble = Pelmora_WriteDouble;
    SizeFn size = Pelmora_SharedMemorySize;
    ReadIntegerByNameFn readIntegerByName = Pelmora_ReadIntegerByName;
    ReadShortByNameFn readShortByName = Pelmora_ReadShortByName;
    ReadByteByNameFn readByteByName = Pelmora_ReadByteByName;
    ReadFloatByNameFn readFloatByName = Pelmora_ReadFloatByName;
    ReadDoubleByNameFn readDoubleByName = Pelmora_ReadDoubleByName;
    WriteIntegerByNameFn writeIntegerByName = Pelmora_WriteIntegerByName;
    WriteShortByNameFn writeShortByName = Pelmora_WriteShortByName;
    WriteByteByNameFn writeByteByName = Pelmora_WriteByteByName;
    WriteFloatByNameFn writeFloatByName = Pelmora_WriteFloatByName;
    WriteDoubleByNameFn writeDoubleByName = Pelmora_WriteDoubleByName;
    SizeByNameFn sizeByName = Pelmora_SharedMemorySizeByName;
    /* Shows that a status constant can be stored in an int, the type the functions return. */
    int status = StatusOk;
    /* Each variable above is used here, since an unused one could draw a warning and fail the
       build. The comparisons are with plain 0 because NULL would need another header and nullptr
       is not available in older C. */
    return init != 0 && uninit != 0 && message != 0 && readInteger != 0 && readShort != 0 &&
           readByte != 0 && readFloat != 0 && readDouble != 0 && writeInteger != 0 &&
           writeShort != 0 && writeByte != 0 && writeFloat != 0 && writeDouble != 0 &&
           size != 0 && readIntegerByName != 0 && readShortByName != 0 &&
           readByteByName != 0 && readFloatByName != 0 && readDoubleByName != 0 &&
           writeIntegerByName != 0 && writeShortByName != 0 && writeByteByName != 0 &&
           writeFloatByName != 0 && writeDoubleByName != 0 && sizeByName != 0 &&
           status == 0;
}
