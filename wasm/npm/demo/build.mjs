// Bundles the demo page's script (demo.js with the package, three.js and
// the sample terrain inlined as a data URL) into demo.bundle.js, one
// classic script, so that index.html works opened from the disk.
import { build } from 'esbuild';

await build({
  entryPoints: [new URL('./demo.js', import.meta.url).pathname],
  outfile: new URL('./demo.bundle.js', import.meta.url).pathname,
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2020',
  loader: { '.png': 'dataurl' },
  legalComments: 'eof',
  logLevel: 'error',
  // The module's loader asks import.meta.url for its folder only, which
  // the inlined wasm never needs.
  define: { 'import.meta.url': '"file:///"' },
});
