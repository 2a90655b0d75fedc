import { defineConfig } from 'vite';

// The build is embedded in the executable and served under a policy that allows
// scripts, styles and fonts from the page's own origin only: nothing is inlined as a
// data URL and no preload helper is injected.
export default defineConfig({
  base: '/',
  clearScreen: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
    target: 'es2022',
  },
});
