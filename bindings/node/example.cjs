// Writes and reads a simulated device through pelmora, then shows the
// error of a device that does not exist and of a value out of range.
const pelmora = require('pelmora');

pelmora.open();
const daq1 = pelmora.device('daq1');
console.log('daq1:', daq1.size(), 'bytes');
daq1.write('float', 0x10, [0.1, -2.5e-3, Infinity]);
console.log('floats:', daq1.read('float', 0x10, 3));
daq1.write('int', 0x20, -7);
console.log('int at 0x20 of device 1:', pelmora.device(1).read('int', 0x20));
try {
  pelmora.device(9).read('int', 0);
} catch (error) {
  console.log(`${error.name} (${error.code}): ${error.message} in ${error.call}`);
}
try {
  daq1.write('byte', 0, 300);
} catch (error) {
  console.log(`${error.name}: ${error.message}`);
}
pelmora.close();
