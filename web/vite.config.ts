import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

declare const process: { env: Record<string, string | undefined> };

// The built files are embedded into the gateway; index.html must carry no inline script
// because the server's content security policy forbids it.
export default defineConfig({
  plugins: [preact({ prerender: { enabled: false } })],
  build: {
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  server: {
    proxy: { '/api': process.env.VANTREL_UI_BACKEND ?? 'http://127.0.0.1:8080' },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
