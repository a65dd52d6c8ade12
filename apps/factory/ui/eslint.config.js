// Lints one thing: imports point one way between the feature folders of src/ (see the UI
// structure in DESIGN.md). Each zone names a folder and the folders it must not import.
// Tests (and the test utilities) integrate several layers and are left out.
import babelParser from '@babel/eslint-parser';
import importX from 'eslint-plugin-import-x';

// From the bottom up; a folder may import its own layer's folders only where listed in `peers`.
const layers = [
  ['shell', 'util', 'assets'],
  ['api'],
  ['notify'],
  ['pins', 'project', 'demo'],
  ['device', 'session'],
  ['canvas'],
  ['editor', 'testtab', 'discovery', 'firmware', 'update', 'tour'],
  ['frame'],
];
// Allowed imports inside one layer: the rest of a layer stays apart.
const peers = {
  project: ['pins'],
  demo: ['pins', 'project'],
  session: ['device'],
};
// The root files (entry, providers, build information) come last or first as they are.
const top = ['./src/App.tsx', './src/Providers.tsx', './src/main.tsx', './src/mountApp.tsx'];

const zones = layers.flatMap((layer, level) => {
  const above = layers.slice(level + 1).flat();
  return layer.map((folder) => ({
    target: `./src/${folder}`,
    from: [
      ...above.map((f) => `./src/${f}`),
      ...layer.filter((f) => f !== folder && !(peers[folder] ?? []).includes(f)).map((f) => `./src/${f}`),
      ...top,
    ],
    message: `${folder}/ must not import a folder above it or beside it; move what both need below both.`,
  }));
});

export default [
  {
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}', 'src/test/**'],
    languageOptions: {
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: { babelrc: false, configFile: false, presets: [['@babel/preset-typescript', { allowDeclareFields: true }]] },
      },
    },
    plugins: { 'import-x': importX },
    settings: { 'import-x/extensions': ['.ts', '.tsx'], 'import-x/resolver': { node: { extensions: ['.ts', '.tsx', '.js'] } } },
    rules: { 'import-x/no-restricted-paths': ['error', { zones }] },
  },
];
