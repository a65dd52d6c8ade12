/** The UI's fixed-width font list. */
export const MONO_FONT = '"Consolas", "SF Mono", "DejaVu Sans Mono", "Liberation Mono", monospace';
