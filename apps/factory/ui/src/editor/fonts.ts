// The fixed-width font lives with the shared helpers, below the demo panel that uses it too.
export { MONO_FONT } from '../util/fonts';
