// What the About box names: the version the page was built with and the addresses of the
// converter's free software. Poppler's version is the one Debian 12 ships with the converter.
export const APP_VERSION = '1.0.9';
export const POPPLER_VERSION = '22.12.0';
export const POPPLER_HOME_URL = 'https://poppler.freedesktop.org/';
export const GPL2_URL = 'https://www.gnu.org/licenses/old-licenses/gpl-2.0.html';
export const POPPLER_SOURCE_URL = `https://poppler.freedesktop.org/poppler-${POPPLER_VERSION}.tar.xz`;
