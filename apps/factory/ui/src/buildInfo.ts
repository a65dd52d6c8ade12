// Facts fixed when the UI is built (vite.config.ts): the program version and the maker's web
// addresses.

/** The program's version: project() of the top-level CMakeLists.txt, as the build hands it over. */
export const APP_VERSION: string = __APP_VERSION__;

/** The maker's web site: Help → "Online help" and the About dialog's link. */
export const MAKER_WEB_URL: string = __MAKER_WEB_URL__;

/** The host name the About dialog's link shows. */
export const MAKER_WEB_HOST: string = __MAKER_WEB_HOST__;

/** The maker's contact page, for testers that need a free firmware update. */
export const CONTACT_URL: string = __CONTACT_URL__;
