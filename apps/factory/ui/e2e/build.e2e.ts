import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { describe, expect, it } from 'vitest';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

describe('the build the program embeds', () => {
  it('is the page, one script bundle and the icon', () => {
    const assets = readdirSync(join(dist, 'assets')).sort();
    expect(readdirSync(dist).sort()).toEqual(['assets', 'index.html']);
    expect(assets).toHaveLength(2);
    expect(assets[0]).toMatch(/^128x128-[\w-]{8}\.png$/);
    expect(assets[1]).toMatch(/^index-[\w-]{8}\.js$/);
    const page = readFileSync(join(dist, 'index.html'), 'utf8');
    expect(page).toContain(`<script type="module" crossorigin src="/assets/${assets[1]}"></script>`);
    expect(page.match(/<script/g)).toHaveLength(1);
    expect(page.match(/<style/g)).toHaveLength(1);
    expect(page).toContain('<div id="root"></div>');
    expect(page).toContain('<title>KX40B Factory</title>');
  });

  it('keeps the script bundle under 195,000 bytes with Brotli', () => {
    const bundle = readdirSync(join(dist, 'assets')).find((name) => name.endsWith('.js'))!;
    const compressed = brotliCompressSync(readFileSync(join(dist, 'assets', bundle)), {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
    });
    console.log(`script bundle: ${compressed.length} bytes with Brotli`);
    expect(compressed.length).toBeLessThan(195_000);
  });
});
