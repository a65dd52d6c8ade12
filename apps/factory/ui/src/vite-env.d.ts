/// <reference types="vite/client" />

// Build settings replaced by Vite's `define` (vite.config.ts); read them through src/buildInfo.ts.
declare const __APP_VERSION__: string;
declare const __MAKER_WEB_URL__: string;
declare const __MAKER_WEB_HOST__: string;
declare const __CONTACT_URL__: string;
