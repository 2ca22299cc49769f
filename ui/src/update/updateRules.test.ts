import { describe, expect, test } from 'vitest';
import { updateDialogView, updatePercent } from './updateRules';

describe('the download percentage', () => {
  test.each<[string, unknown, number | null]>([
    ['no event yet', null, null],
    ['no announced length', { downloaded: 5000, total: null }, null],
    ['a length of 0', { downloaded: 0, total: 0 }, null],
    ['nothing received', { downloaded: 0, total: 1000 }, 0],
    ['rounds down below one half', { downloaded: 1234, total: 100000 }, 1],
    ['rounds one half up', { downloaded: 15, total: 1000 }, 2],
    ['rounds up to 100 just before the end', { downloaded: 99_600, total: 100_000 }, 100],
    ['all of it', { downloaded: 200_000_000, total: 200_000_000 }, 100],
    ['more than announced stays at 100', { downloaded: 150, total: 100 }, 100],
    ['past 2^32 bytes', { downloaded: 3 * 2 ** 32, total: 4 * 2 ** 32 }, 75],
  ])('%s', (_, progress, percent) => {
    expect(updatePercent(progress)).toBe(percent);
  });
});

describe('the dialog', () => {
  const info = { version: '0.4.0', current: '0.3.0', notes: 'Snabbare sökning.\nNya format.' };
  const body = 'Tavro 0.4.0 finns att hämta. Du har 0.3.0. Vill du uppdatera nu?';

  test.each<[string, Parameters<typeof updateDialogView>, Partial<ReturnType<typeof updateDialogView>>]>([
    ['offered', [info, false, '', null], { body, notes: info.notes, download: null, failure: null, buttonsDisabled: false }],
    ['notes null', [{ ...info, notes: null }, false, '', null], { notes: null }],
    ['notes empty', [{ ...info, notes: '' }, false, '', null], { notes: null }],
    ['notes absent', [{ version: '0.4.0', current: '0.3.0' }, false, '', null], { body, notes: null }],
    [
      'busy, no event yet',
      [info, true, '', null],
      { download: { percent: null, text: 'Hämtar uppdateringen…' }, buttonsDisabled: true, failure: null },
    ],
    [
      'busy, no length',
      [info, true, '', { downloaded: 70_000, total: null }],
      { download: { percent: null, text: 'Hämtar uppdateringen…' } },
    ],
    [
      'busy with a percentage',
      [info, true, '', { downloaded: 42, total: 100 }],
      { download: { percent: 42, text: 'Hämtar uppdateringen… 42 %' }, buttonsDisabled: true },
    ],
    ['busy at 0 %', [info, true, '', { downloaded: 0, total: 100 }], { download: { percent: 0, text: 'Hämtar uppdateringen… 0 %' } }],
    [
      'failed: progress of the attempt no longer shown',
      [info, false, 'hämtningen misslyckades: tidsgränsen', { downloaded: 42, total: 100 }],
      {
        download: null,
        failure: 'Uppdateringen gick inte att genomföra: hämtningen misslyckades: tidsgränsen',
        buttonsDisabled: false,
      },
    ],
  ])('%s', (_, args, expected) => {
    expect(updateDialogView(...args)).toMatchObject(expected);
  });
});
