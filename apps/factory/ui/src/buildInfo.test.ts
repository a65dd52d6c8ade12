import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { APP_VERSION } from './buildInfo';

const topLevel = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'CMakeLists.txt');

describe('the build facts', () => {
  it('name the program version of project() in the top-level CMakeLists.txt', () => {
    const project = /project\(kx40b_factory\s+VERSION (\S+)/.exec(readFileSync(topLevel, 'utf8'));
    expect(project?.[1]).toMatch(/^\d+\.\d+\.\d+$/);
    expect(APP_VERSION).toBe(project?.[1]);
  });
});
