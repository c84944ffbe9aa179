// The ES module entry: the same objects as the CommonJS one.
import pelmora from './index.cjs';

export const { open, close, device, load, PelmoraError, Status, types } = pelmora;
export default pelmora;
