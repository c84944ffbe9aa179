// Compiled, never run: the declarations describe the package as a
// CommonJS user calls it.
import pelmora = require('pelmora');

pelmora.open();
const value: number = pelmora.device(-7).read('short', 2);
const raw: pelmora.RawFunctions = pelmora.load();
const status: number = raw.Pelmora_WriteDouble(1, 8, 2.5);
const isError: boolean = new Error() instanceof pelmora.PelmoraError;
pelmora.close();

// @ts-expect-error: the ES module entry's default export is not the CommonJS one's
pelmora.default.open();

void [value, status, isError];
