/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Build settings of the UI: the program's version, the maker's addresses from the environment
// with these defaults.
const appVersion = programVersion();
const webUrl = new URL(process.env.KX40B_WEB_URL || 'https://www.norvelix.com/');
const contactUrl = new URL(process.env.KX40B_CONTACT_URL || 'https://www.norvelix.com/contact');
const buildInfo = {
  __APP_VERSION__: JSON.stringify(appVersion),
  __MAKER_WEB_URL__: JSON.stringify(webUrl.href),
  __MAKER_WEB_HOST__: JSON.stringify(process.env.KX40B_WEB_HOST || webUrl.hostname),
  __CONTACT_URL__: JSON.stringify(contactUrl.href),
};

/**
 * The program's version: the CMake build hands it over in KX40B_APP_VERSION; a build or test
 * run on its own (npm run build, vitest) reads it where it is written, in project() of the
 * top-level CMakeLists.txt.
 */
function programVersion(): string {
  const given = process.env.KX40B_APP_VERSION;
  const cmakeLists = () => readFileSync(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8');
  const version = given || /^\s*project\(\s*kx40b_factory\s+VERSION\s+(\S+)/m.exec(cmakeLists())?.[1];
  if (!version || !/^\d+\.\d+\.\d+$/.test(version)) {
    const where = given ? 'KX40B_APP_VERSION' : "project() of the top-level CMakeLists.txt";
    throw new Error(`the program version in ${where} is not major.minor.patch: ${version}`);
  }
  return version;
}

// The desktop program embeds every file of dist/: index.html, the icon and the scripts, whose
// entry is small (it starts the device's questions at start, see main.tsx) and loads the rest
// of the UI as further chunks. Styles come from emotion at run time, so there is no CSS file.
export default defineConfig({
  plugins: [react()],
  define: buildInfo,
  base: '/',
  server: { port: 1430, strictPort: true },
  preview: { port: 1430, strictPort: true },
  build: {
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // Whole-frame tests render every tab; on a loaded machine they need more than the default 5 s.
    testTimeout: 20_000,
  },
});
