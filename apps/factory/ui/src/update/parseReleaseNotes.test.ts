import { describe, expect, it } from 'vitest';
import { itemLabel, parseReleaseNotes } from './parseReleaseNotes';

describe('parseReleaseNotes', () => {
  it('reads headings and items, a line after an item continuing it', () => {
    const notes = '## Changes\n- feature: faster scan\n  continued here\n* fix: crash on exit\nplain line';
    expect(parseReleaseNotes(notes)).toEqual([
      { kind: 'heading', text: 'Changes' },
      { kind: 'item', text: 'feature: faster scan continued here' },
      { kind: 'item', text: 'fix: crash on exit plain line' },
    ]);
  });

  it.each([
    ['nothing', undefined, []],
    ['null', null, []],
    ['only blank lines', '\n  \n\t\n', []],
    ['a first line without a marker', 'Bug fixes\n- one', [
      { kind: 'item', text: 'Bug fixes' },
      { kind: 'item', text: 'one' },
    ]],
    ['a dash without white space', '-no marker\n-\tyes', [
      { kind: 'item', text: '-no marker' },
      { kind: 'item', text: 'yes' },
    ]],
    ['a plain line after a heading', '# Title\nloose', [
      { kind: 'heading', text: 'Title' },
      { kind: 'item', text: 'loose' },
    ]],
    ['seven hash signs, or none followed by a blank', '####### deep\n##tight', [
      { kind: 'item', text: '####### deep ##tight' },
    ]],
    ['six hash signs and Windows line ends', '###### Six\r\n- a\r\n', [
      { kind: 'heading', text: 'Six' },
      { kind: 'item', text: 'a' },
    ]],
  ])('%s', (_name, text, entries) => {
    expect(parseReleaseNotes(text)).toEqual(entries);
  });
});

describe('itemLabel', () => {
  it.each([
    ['feature: faster scan', { label: 'New', rest: 'faster scan' }],
    ['fix:crash', { label: 'Fixed', rest: 'crash' }],
    ['improvement:   tidier', { label: 'Improved', rest: 'tidier' }],
    ['breaking: new file format', { label: 'Breaking', rest: 'new file format' }],
    ['fix:', { label: 'Fixed', rest: '' }],
  ])('%s', (text, expected) => {
    expect(itemLabel(text)).toEqual(expected);
  });

  it.each(['Feature: capitalised', 'features: plural', 'fix - no colon', 'a fix: inside'])('%s has no label', (text) => {
    expect(itemLabel(text)).toBeNull();
  });
});
