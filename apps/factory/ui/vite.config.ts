/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Build settings of the UI: the version comes from package.json, the maker's addresses from the
// environment with these defaults.
const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };
const webUrl = new URL(process.env.KX40B_WEB_URL || 'https://www.norvelix.com/');
const contactUrl = new URL(process.env.KX40B_CONTACT_URL || 'https://www.norvelix.com/contact');
const buildInfo = {
  __APP_VERSION__: JSON.stringify(pkg.version),
  __MAKER_WEB_URL__: JSON.stringify(webUrl.href),
  __MAKER_WEB_HOST__: JSON.stringify(process.env.KX40B_WEB_HOST || webUrl.hostname),
  __CONTACT_URL__: JSON.stringify(contactUrl.href),
};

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
