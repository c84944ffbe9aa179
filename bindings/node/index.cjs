'use strict';
// pelmora for Node.js: the 25 functions of pelmora.dll through koffi, as
// they are (load()), and a layer over them that checks its arguments,
// converts values and throws PelmoraError for a failed call (open(),
// close(), device()).

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

// The exports, as pelmora.h declares them. Every one is __stdcall; koffi
// ignores the convention where a platform has only one (x64). A char * of
// koffi is a string, so the one-byte value of the Byte functions is an
// int8_t here; its width and signedness are those of the library's char.
// A pointer argument is in and out, as in C: the variable keeps what it
// held unless the provider stores a value.
const PROTOTYPES = [
  'int __stdcall Pelmora_Init(void)',
  'int __stdcall Pelmora_Uninit(void)',
  'const char *__stdcall Pelmora_GetErrorString(int errorCode)',

  'int __stdcall Pelmora_ReadInteger(short daqDevNum, unsigned int offset, _Inout_ int *val)',
  'int __stdcall Pelmora_ReadShort(short daqDevNum, unsigned int offset, _Inout_ short *val)',
  'int __stdcall Pelmora_ReadByte(short daqDevNum, unsigned int offset, _Inout_ int8_t *val)',
  'int __stdcall Pelmora_ReadFloat(short daqDevNum, unsigned int offset, _Inout_ float *val)',
  'int __stdcall Pelmora_ReadDouble(short daqDevNum, unsigned int offset, _Inout_ double *val)',
  'int __stdcall Pelmora_WriteInteger(short daqDevNum, unsigned int offset, int val)',
  'int __stdcall Pelmora_WriteShort(short daqDevNum, unsigned int offset, short val)',
  'int __stdcall Pelmora_WriteByte(short daqDevNum, unsigned int offset, int8_t val)',
  'int __stdcall Pelmora_WriteFloat(short daqDevNum, unsigned int offset, float val)',
  'int __stdcall Pelmora_WriteDouble(short daqDevNum, unsigned int offset, double val)',
  'int __stdcall Pelmora_SharedMemorySize(short deviceNumber, _Inout_ unsigned int *sharedMemory_inBytes)',

  'int __stdcall Pelmora_ReadIntegerByName(const char *deviceName, unsigned int offset, _Inout_ int *val)',
  'int __stdcall Pelmora_ReadShortByName(const char *deviceName, unsigned int offset, _Inout_ short *val)',
  'int __stdcall Pelmora_ReadByteByName(const char *deviceName, unsigned int offset, _Inout_ int8_t *val)',
  'int __stdcall Pelmora_ReadFloatByName(const char *deviceName, unsigned int offset, _Inout_ float *val)',
  'int __stdcall Pelmora_ReadDoubleByName(const char *deviceName, unsigned int offset, _Inout_ double *val)',
  'int __stdcall Pelmora_WriteIntegerByName(const char *deviceName, unsigned int offset, int val)',
  'int __stdcall Pelmora_WriteShortByName(const char *deviceName, unsigned int offset, short val)',
  'int __stdcall Pelmora_WriteByteByName(const char *deviceName, unsigned int offset, int8_t val)',
  'int __stdcall Pelmora_WriteFloatByName(const char *deviceName, unsigned int offset, float val)',
  'int __stdcall Pelmora_WriteDoubleByName(const char *deviceName, unsigned int offset, double val)',
  'int __stdcall Pelmora_SharedMemorySizeByName(const char *deviceName, _Inout_ unsigned int *sharedMemory_inBytes)',
];

// The library's status codes, by the names of pelmora.h.
const Status = Object.freeze({
  StatusOk: 0,
  StatusRuntimeNotRegistered: -1000,
  StatusProviderFileNotFound: -1001,
  StatusLoadLibraryFailed: -1002,
  StatusEntryPointMissing: -1003,
  StatusOffsetInvalid: -1004,
  StatusDeviceNotFound: -1005,
  StatusOutOfMemory: -1006,
  StatusRegistryReadError: -1007,
  StatusInvalidParameter: -1008,
  StatusProviderUnknownError: -1009,
});
const statusNames = new Map(Object.entries(Status).map(([name, code]) => [code, name]));

// The folder of this package's own copies of the library, one per process.arch.
const ARCHES = ['ia32', 'x64'];

// One library per process: koffi's functions of an unloaded library crash
// when called, so a loaded one stays, and a different file is refused.
let bound = null; // { file, raw, native }

// Whether close() of this instance (this thread or worker) was the last of
// open() and close(): a call's -1002 then says that the library is closed.
let closed = false;

function argumentError(Kind, code, message) {
  const error = new Kind(message);
  error.code = code;
  return error;
}

// ---- Device names in the active code page ----------------------------------

// The library passes a device name on as the caller's bytes, and callers of
// its char functions speak the active code page, in which the simulator
// and the run-time keep their names too. A JavaScript string goes there
// through the system's own conversion; a name it cannot hold exactly (a
// character the code page lacks, or one it would replace by a look-alike)
// is refused. ASCII is the same in every code page and goes as it is.
const CP_ACP = 0;
const ASCII = /^[\x01-\x7f]*$/;
let codePage = null; // { active, toBytes, toWide }
const encodedNames = new Map(); // string -> its bytes, NUL-terminated

function conversions() {
  if (codePage === null) {
    const kernel32 = koffi.load('kernel32.dll');
    codePage = {
      active: kernel32.func('unsigned int __stdcall GetACP(void)')(),
      toBytes: kernel32.func('int __stdcall WideCharToMultiByte(unsigned int codePage, ' +
                             'uint32_t flags, const char16_t *wide, int wideLength, ' +
                             '_Out_ uint8_t *bytes, int byteLength, const char *defaultChar, ' +
                             '_Out_ int *usedDefault)'),
      toWide: kernel32.func('int __stdcall MultiByteToWideChar(unsigned int codePage, ' +
                            'uint32_t flags, const uint8_t *bytes, int byteLength, ' +
                            '_Out_ uint16_t *wide, int wideLength)'),
    };
  }
  return codePage;
}

// The text's bytes in the active code page, without a NUL, or null when
// converting them back does not give the same text.
function exactBytes(text) {
  const { toBytes, toWide } = conversions();
  const length = toBytes(CP_ACP, 0, text, text.length, null, 0, null, null);
  if (length <= 0)
    return null;
  const bytes = Buffer.alloc(length);
  toBytes(CP_ACP, 0, text, text.length, bytes, length, null, null);
  const wide = new Uint16Array(text.length + 1);
  if (toWide(CP_ACP, 0, bytes, length, wide, wide.length) !== text.length)
    return null;
  for (let i = 0; i < text.length; ++i) {
    if (wide[i] !== text.charCodeAt(i))
      return null;
  }
  return bytes;
}

function codePointName(character) {
  return 'U+' + character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
}

// A device name as the library takes it: an ASCII string as it is, any
// other string as its bytes in the active code page with a NUL after them
// (RangeError when the code page cannot hold it).
function encodeName(name) {
  if (ASCII.test(name))
    return name;
  let bytes = encodedNames.get(name);
  if (bytes !== undefined)
    return bytes;
  const text = exactBytes(name);
  if (text === null) {
    // Character by character, to name the first the code page lacks.
    const missing = [...name].find((character) => exactBytes(character) === null);
    const what = missing === undefined ? 'one of its characters'
                                       : `"${missing}" (${codePointName(missing)})`;
    throw argumentError(RangeError, 'ERR_INVALID_ARG_VALUE',
                        `the device name ${JSON.stringify(name)} holds ${what}, which the ` +
                        `active code page (${conversions().active}) cannot hold`);
  }
  bytes = Buffer.concat([text, Buffer.alloc(1)]);
  if (encodedNames.size < 256)
    encodedNames.set(name, bytes);
  return bytes;
}

function libraryFile(options) {
  if (options === undefined || options === null)
    options = {};
  if (typeof options !== 'object')
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', 'options must be an object');
  for (const key of Object.keys(options)) {
    if (key !== 'library')
      throw argumentError(TypeError, 'ERR_INVALID_ARG_VALUE', `unknown option '${key}'`);
  }
  const { library } = options;
  if (library !== undefined) {
    if (typeof library !== 'string' || library === '')
      throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE',
                          'options.library must be the path of a pelmora.dll');
    return path.win32.resolve(library);
  }
  if (!ARCHES.includes(process.arch))
    throw new Error(`pelmora: no pelmora.dll for process.arch '${process.arch}' ` +
                    `(there is one for ${ARCHES.join(' and ')})`);
  return path.win32.join(__dirname, 'bin', process.arch, 'pelmora.dll');
}

// ---- The raw functions' arguments ------------------------------------------

// The typed arrays a read or size query takes for its value: those of the
// value's width and kind, of either sign. koffi passes any typed array's
// memory as it is, so another would receive bytes of the wrong form, or
// past its end.
const OUT_ARRAYS = {
  Integer: [Int32Array, Uint32Array],
  Short: [Int16Array, Uint16Array],
  Byte: [Int8Array, Uint8Array, Uint8ClampedArray],
  Float: [Float32Array],
  Double: [Float64Array],
  SharedMemorySize: [Uint32Array, Int32Array],
};

// 'an Int32Array', 'a Uint32Array'
function withArticle(name) {
  return (/^I/.test(name) ? 'an ' : 'a ') + name;
}

function arrayNames(kinds) {
  const names = kinds.map((Kind) => withArticle(Kind.name));
  return names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} or ${names.at(-1)}`;
}

// The value argument of a read or size query: an array of one element or
// null as koffi takes them, or a typed array of the right kind that holds
// at least one value.
function outChecker(call, kinds) {
  const [First, Second = First] = kinds;
  const refuse = (out) => {
    if (ArrayBuffer.isView(out) && !kinds.some((Kind) => out instanceof Kind))
      throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE',
                          `${call} takes ${arrayNames(kinds)} for its value, not ` +
                          withArticle(out.constructor.name));
    if (ArrayBuffer.isView(out) && out.length === 0)
      throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                          `${call} needs room for one value; the ${out.constructor.name} is empty`);
  };
  return (out) => {
    if ((out instanceof First || out instanceof Second) && out.length !== 0)
      return;
    refuse(out);
  };
}

// A name for a raw function: a string in the active code page, a Buffer or
// Uint8Array as its bytes (with a NUL after them when it holds none), or
// anything else as koffi takes it (null is a null pointer).
function rawName(name) {
  if (typeof name === 'string')
    return encodeName(name);
  if (name instanceof Uint8Array && !name.includes(0))
    return Buffer.concat([name, Buffer.alloc(1)]);
  return name;
}

function named(fn, name) {
  Object.defineProperty(fn, 'name', { value: name });
  return fn;
}

// The raw function of an export: koffi's, with a device name converted and
// a value argument checked first.
function rawFunction(name, fn) {
  const match = /^Pelmora_(Read|Write|)(\w+?)(ByName)?$/.exec(name);
  if (match === null)
    return fn;
  const [, access, word, byName] = match;
  const kinds = access === 'Write' ? undefined : OUT_ARRAYS[word];
  if (kinds === undefined)
    return byName ? named((device, offset, value) => fn(rawName(device), offset, value), name)
                  : fn;
  const check = outChecker(name, kinds);
  if (access === '')
    return named(byName ? (device, out) => { check(out); return fn(rawName(device), out); }
                        : (device, out) => { check(out); return fn(device, out); }, name);
  return named(byName ? (device, offset, out) => { check(out); return fn(rawName(device), offset, out); }
                      : (device, offset, out) => { check(out); return fn(device, offset, out); },
               name);
}

// Loads the library (once) and returns its 25 functions, named as the
// exports, each returning the library's status as a number. The reads and
// size queries take an array of one element or a typed array of their
// value's kind (which koffi passes without a copy) for their pointer, or
// null for a null pointer; a device name is a string, a Buffer of its bytes,
// or null.
function load(options) {
  const file = libraryFile(options);
  if (bound !== null) {
    if (bound.file.toLowerCase() !== file.toLowerCase())
      throw new Error(`pelmora: ${bound.file} is loaded already; this process cannot also ` +
                      `load ${file}`);
    return bound.raw;
  }
  if (!fs.existsSync(file)) {
    const named = options !== undefined && options !== null && options.library !== undefined;
    throw new Error(named ? `pelmora: there is no ${file}`
                          : `pelmora: this package holds no library for process.arch ` +
                            `'${process.arch}' (${file}); name one with open({ library })`);
  }
  let lib;
  try {
    lib = koffi.load(file);
  } catch (cause) {
    throw new Error(`pelmora: ${file} does not load: ${cause.message}`, { cause });
  }
  // The idiomatic layer calls koffi's functions itself, with arguments it
  // has checked and converted already.
  const native = {};
  const raw = { library: file };
  for (const prototype of PROTOTYPES) {
    const fn = lib.func(prototype);
    native[fn.info.name] = fn;
    raw[fn.info.name] = rawFunction(fn.info.name, fn);
  }
  bound = { file, raw: Object.freeze(raw), native };
  return bound.raw;
}

class PelmoraError extends Error {
  constructor(code, call, message) {
    super(message);
    Object.defineProperty(this, 'name', {
      value: statusNames.get(code) || 'PelmoraError', enumerable: false, writable: true,
      configurable: true,
    });
    this.code = code;
    this.call = call;
  }
}

function hex(offset) {
  return '0x' + offset.toString(16);
}

// The library's message, and after close() in this instance, what -1002
// means then and what to do.
function fail(status, call) {
  let message = bound.native.Pelmora_GetErrorString(status);
  if (status === Status.StatusLoadLibraryFailed && closed)
    message += ' The library was closed with close(); open() opens it again.';
  return new PelmoraError(status, call, message);
}

// Calls Pelmora_Init: loads and binds the provider. Throws PelmoraError
// with the library's status when that fails; the 64-bit library's -1002
// names its helper when the helper is not there.
function open(options) {
  load(options);
  closed = false;
  const status = bound.native.Pelmora_Init();
  if (status === 0)
    return;
  const error = fail(status, 'Pelmora_Init()');
  if (status === Status.StatusLoadLibraryFailed && process.arch === 'x64') {
    const helper = path.win32.join(path.win32.dirname(bound.file), 'pelmora-host.exe');
    if (!fs.existsSync(helper))
      error.message += ` There is no ${helper}: the 64-bit library answers its calls ` +
                       'through that helper, which must lie beside it.';
  }
  throw error;
}

// Calls Pelmora_Uninit: unloads the provider. open() may follow again.
// Before anything is loaded there is nothing to close, and it does nothing.
function close() {
  if (bound === null)
    return;
  bound.native.Pelmora_Uninit();
  closed = true;
}

// ---- Arguments, checked before any call ------------------------------------

const UINT32_MAX = 0xffffffff;

function checkInteger(value, what, min, max) {
  if (typeof value !== 'number')
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `${what} must be a number`);
  if (!Number.isInteger(value) || value < min || value > max)
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                        `${what} must be an integer from ${min} to ${max}; it is ${value}`);
  return value;
}

function checkFloat(value, what) {
  if (typeof value !== 'number')
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `${what} must be a number`);
  const single = Math.fround(value);
  if (Number.isFinite(value) && !Number.isFinite(single))
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                        `${what} ${value} is beyond the range of a float`);
  if (value !== 0 && single === 0)
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                        `${what} ${value} is too small for a float (it would be 0)`);
  return value;
}

function checkDouble(value, what) {
  if (typeof value !== 'number')
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `${what} must be a number`);
  return value;
}

// The value types, by the tool's names: the width, the functions, a
// one-element buffer for reads, how a value to write is checked, and how
// a value read is presented (a byte reads as 0 to 255, as the tool prints
// it, and is written from -128 to 255).
const TYPES = Object.create(null);
for (const [type, word, width, Buffer, check, fromRaw, toRaw] of [
  ['byte', 'Byte', 1, Int8Array, (v, what) => checkInteger(v, what, -128, 255), (v) => v & 0xff,
   (v) => (v << 24) >> 24],
  ['short', 'Short', 2, Int16Array, (v, what) => checkInteger(v, what, -32768, 32767), null, null],
  ['int', 'Integer', 4, Int32Array,
   (v, what) => checkInteger(v, what, -2147483648, 2147483647), null, null],
  ['float', 'Float', 4, Float32Array, checkFloat, null, null],
  ['double', 'Double', 8, Float64Array, checkDouble, null, null],
]) {
  TYPES[type] = {
    width, check, fromRaw, toRaw, buffer: new Buffer(1),
    read: `Pelmora_Read${word}`, write: `Pelmora_Write${word}`,
    readByName: `Pelmora_Read${word}ByName`, writeByName: `Pelmora_Write${word}ByName`,
  };
}
const TYPE_NAMES = Object.keys(TYPES);

function valueType(type) {
  const info = typeof type === 'string' ? TYPES[type] : undefined;
  if (info === undefined)
    throw argumentError(TypeError, 'ERR_INVALID_ARG_VALUE',
                        `type must be one of ${TYPE_NAMES.map((t) => `'${t}'`).join(', ')}; ` +
                        `it is ${typeof type === 'string' ? `'${type}'` : typeof type}`);
  return info;
}

// The offset of the last of 'count' values must still be below 2^32.
function checkSpan(offset, count, width, what) {
  const last = offset + (count - 1) * width;
  if (last > UINT32_MAX)
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
                        `${what} from offset ${hex(offset)} run past the last offset 0xffffffff`);
}

function requireLoaded() {
  if (bound === null)
    throw new Error('pelmora: call open() before using a device');
  return bound.native;
}

// ---- Devices ----------------------------------------------------------------

class Device {
  #key;    // the number, or the name as the library takes it
  #name;
  #byName;
  #label;  // the device as a call's description shows it

  constructor(numberOrName) {
    if (typeof numberOrName === 'string') {
      if (numberOrName.includes('\0'))
        throw argumentError(TypeError, 'ERR_INVALID_ARG_VALUE',
                            'a device name must not contain a NUL character');
      this.#byName = true;
      this.#name = numberOrName;
      this.#key = encodeName(numberOrName);
      this.#label = JSON.stringify(numberOrName);
    } else if (typeof numberOrName === 'number') {
      checkInteger(numberOrName, 'a device number', -32768, 32767);
      this.#byName = false;
      this.#key = numberOrName;
      this.#label = String(numberOrName);
    } else {
      throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE',
                          'a device is a number (-32768 to 32767) or a name (a string)');
    }
  }

  get number() {
    return this.#byName ? undefined : this.#key;
  }

  get name() {
    return this.#byName ? this.#name : undefined;
  }

  // One value of the type at the offset, or an array of 'count' values at
  // consecutive offsets.
  read(type, offset, count) {
    const info = valueType(type);
    checkInteger(offset, 'offset', 0, UINT32_MAX);
    if (count === undefined)
      return this.#readOne(requireLoaded(), info, offset);
    checkInteger(count, 'count', 1, UINT32_MAX);
    checkSpan(offset, count, info.width, `${count} values`);
    const raw = requireLoaded();
    const values = [];
    for (let i = 0; i < count; ++i)
      values.push(this.#readOne(raw, info, offset + i * info.width));
    return values;
  }

  #readOne(raw, info, offset) {
    const fn = raw[this.#byName ? info.readByName : info.read];
    const status = fn(this.#key, offset, info.buffer);
    if (status !== 0)
      throw fail(status, `${fn.info.name}(${this.#label}, ${hex(offset)})`);
    const value = info.buffer[0];
    return info.fromRaw === null ? value : info.fromRaw(value);
  }

  // Writes one value, or each value of an array at consecutive offsets.
  // Every value is checked first; several values are written only when the
  // device's size holds them all, so that none is written otherwise.
  write(type, offset, values) {
    const info = valueType(type);
    checkInteger(offset, 'offset', 0, UINT32_MAX);
    if (typeof values === 'number') {
      info.check(values, 'the value');
      this.#writeOne(requireLoaded(), info, offset, values);
      return;
    }
    const isArray = Array.isArray(values) ||
                    (ArrayBuffer.isView(values) && !(values instanceof DataView));
    if (!isArray)
      throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE',
                          'the value must be a number, or an array or typed array of numbers');
    if (values.length === 0)
      throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', 'there are no values to write');
    for (let i = 0; i < values.length; ++i)
      info.check(values[i], `value ${i + 1}`);
    checkSpan(offset, values.length, info.width, `${values.length} values`);
    const raw = requireLoaded();
    if (values.length > 1) {
      const size = this.size();
      const end = offset + values.length * info.width;
      if (end > size)
        throw new PelmoraError(Status.StatusOffsetInvalid,
                               `write('${type}', ${hex(offset)}, ${values.length} values) on ` +
                               `${this.#label}: they end at ${hex(end)}, past the device's ` +
                               `${size} bytes; nothing was written`,
                               raw.Pelmora_GetErrorString(Status.StatusOffsetInvalid));
    }
    for (let i = 0; i < values.length; ++i)
      this.#writeOne(raw, info, offset + i * info.width, values[i]);
  }

  #writeOne(raw, info, offset, value) {
    const fn = raw[this.#byName ? info.writeByName : info.write];
    const status = fn(this.#key, offset, info.toRaw === null ? value : info.toRaw(value));
    if (status !== 0)
      throw fail(status, `${fn.info.name}(${this.#label}, ${hex(offset)}, ${value})`);
  }

  // The size of the device's shared memory, in bytes.
  size() {
    const raw = requireLoaded();
    const fn = this.#byName ? raw.Pelmora_SharedMemorySizeByName : raw.Pelmora_SharedMemorySize;
    const out = [0];
    const status = fn(this.#key, out);
    if (status !== 0)
      throw fail(status, `${fn.info.name}(${this.#label})`);
    return out[0];
  }
}

function device(numberOrName) {
  return new Device(numberOrName);
}

module.exports = {
  open, close, device, load, PelmoraError, Status, types: Object.freeze(TYPE_NAMES),
};
