// Compiled, never run: the declarations describe the package as an ES
// module user calls it, and refuse what the package refuses.
import pelmora, {
  open, close, device, load, PelmoraError, Status, types,
  type Device, type RawFunctions, type ValueType,
} from 'pelmora';

open();
open({ library: 'C:\\rig\\pelmora.dll' });
const rig: Device = device('rig');
const one: number = device(1).read('int', 0x10);
const several: number[] = rig.read('double', 0, 4);
rig.write('byte', 0, 255);
rig.write('float', 4, [0.5, -1]);
rig.write('short', 8, new Int16Array([1, 2]));
const bytes: number = rig.size();
const numbered: number | undefined = rig.number;
const named: string | undefined = rig.name;

const raw: RawFunctions = load();
const status: number = raw.Pelmora_ReadInteger(1, 0, new Int32Array(1));
raw.Pelmora_ReadDoubleByName('rig', 0, [0]);
raw.Pelmora_ReadIntegerByName(null, 0, null);
raw.Pelmora_SharedMemorySize(1, new Uint32Array(1));
raw.Pelmora_ReadShort(1, 0, new Uint16Array(1));
raw.Pelmora_ReadByteByName(new Uint8Array([0x70, 0xfc, 0x6d, 0x70]), 0, new Uint8Array(1));
raw.Pelmora_WriteByteByName('rig', 0, -1);
const message: string = raw.Pelmora_GetErrorString(Status.StatusDeviceNotFound);
const notFound: -1005 = Status.StatusDeviceNotFound;
const names: readonly ValueType[] = types;

try {
  rig.read('int', 0);
} catch (error) {
  if (error instanceof PelmoraError) {
    const code: number = error.code;
    const call: string = error.call;
    const text: string = `${error.name}: ${error.message} ${code} ${call}`;
    void text;
  }
}
pelmora.close();
close();

// @ts-expect-error: not a type name
rig.read('long', 0);
// @ts-expect-error: a device is a number or a name
device(true);
// @ts-expect-error: one value read is a number
const wrong: string = rig.read('int', 0);
// @ts-expect-error: several values read are an array
const single: number = rig.read('int', 0, 2);
// @ts-expect-error: the typed array of another type
raw.Pelmora_ReadInteger(1, 0, new Float64Array(1));
// @ts-expect-error: a float array of an int's width
raw.Pelmora_ReadInteger(1, 0, new Float32Array(1));
// @ts-expect-error: a device name is a string or its bytes
raw.Pelmora_ReadIntegerByName(7, 0, [0]);
// @ts-expect-error: no such option
open({ libary: 'C:\\rig\\pelmora.dll' });
// @ts-expect-error: values in an object that is no array
rig.write('int', 0, { 0: 1, length: 1 });
// @ts-expect-error: BigInts are no values
rig.write('int', 0, new BigInt64Array(1));
// @ts-expect-error: no such export
raw.Pelmora_ReadLong(1, 0, [0]);

void [one, several, bytes, numbered, named, status, message, notFound, names, wrong, single];
