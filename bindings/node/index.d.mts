// Declarations of the ES module entry: the CommonJS entry's, and all of
// them as the default export.
import * as pelmora from './index.cjs';

export * from './index.cjs';
export default pelmora;
