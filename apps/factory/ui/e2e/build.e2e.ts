import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { describe, expect, it } from 'vitest';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

const brotli = (bytes: Buffer) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

describe('the build the program embeds', () => {
  const assets = () => readdirSync(join(dist, 'assets')).sort();
  const scripts = () => assets().filter((name) => name.endsWith('.js'));

  it('is the page, the icon, and scripts behind one entry', () => {
    expect(readdirSync(dist).sort()).toEqual(['assets', 'index.html']);
    const files = assets();
    expect(files.filter((name) => name.endsWith('.png'))).toEqual([expect.stringMatching(/^128x128-[\w-]{8}\.png$/)]);
    expect(files.every((name) => /^[\w-]+-[\w-]{8}\.(js|png)$/.test(name))).toBe(true);
    const entry = scripts().filter((name) => /^index-[\w-]{8}\.js$/.test(name));
    expect(entry).toHaveLength(1);
    const page = readFileSync(join(dist, 'index.html'), 'utf8');
    expect(page).toContain(`<script type="module" crossorigin src="/assets/${entry[0]}"></script>`);
    expect(page.match(/<script/g)).toHaveLength(1);
    expect(page.match(/<style/g)).toHaveLength(1);
    expect(page).toContain('<div id="root"></div>');
    expect(page).toContain('<title>KX40B Factory</title>');
  });

  it('keeps the scripts of the whole application under 195,000 bytes with Brotli', () => {
    const all = Buffer.concat(scripts().map((name) => readFileSync(join(dist, 'assets', name))));
    const compressed = brotli(all);
    console.log(`scripts: ${compressed} bytes with Brotli`);
    expect(compressed).toBeLessThan(195_000);
  });

  it('keeps the entry, which starts the device before the UI loads, small', () => {
    const entry = scripts().find((name) => name.startsWith('index-'))!;
    const source = readFileSync(join(dist, 'assets', entry));
    // React and the component kit come with the rest of the UI, not before the first questions.
    expect(source.includes('react.dev/errors')).toBe(false);
    expect(brotli(source)).toBeLessThan(20_000);
  });
});
