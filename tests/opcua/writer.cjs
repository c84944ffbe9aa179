'use strict';
// Another process that writes to a device, run with Node.js for Windows
// under Wine: COUNT times, every GAP ms, the time of the write (Date.now(),
// the host's clock) as a double at OFFSET of DEVICE, through pelmora.dll in
// the working folder.
//   node writer.cjs KOFFI DEVICE OFFSET COUNT GAP
const [koffiPath, device, offset, count, gap] = process.argv.slice(2);
const koffi = require(koffiPath);
const library = koffi.load('pelmora.dll');
const init = library.func('int __stdcall Pelmora_Init(void)');
const write = library.func(
    'int __stdcall Pelmora_WriteDoubleByName(const char *deviceName, unsigned int offset, double val)');
if (init() !== 0)
  process.exit(3);
let left = Number(count);
const timer = setInterval(() => {
  if (write(device, Number(offset), Date.now()) !== 0)
    process.exit(4);
  if (--left === 0) {
    clearInterval(timer);
    process.exit(0);
  }
}, Number(gap));
