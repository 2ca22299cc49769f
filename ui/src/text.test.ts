import { describe, expect, it } from 'vitest';
import { MODEL_HOST, UPDATE_HOST } from './config';
import { paletteKeywords, stateWord, UiText } from './text';

describe('texts built from arguments', () => {
  it.each([
    [0, '0 sparade minnen'],
    [1, '1 sparat minne'],
    [2, '2 sparade minnen'],
    [11, '11 sparade minnen'],
  ])('memoryCount(%d) is %s', (n, text) => {
    expect(UiText.memoryCount(n)).toBe(text);
  });

  it.each([
    [0, '5 kB', 'Det fanns inget att rensa.'],
    [1, '2 kB', 'Rensade 1 fil (2 kB).'],
    [3, '1,2 GB', 'Rensade 3 filer (1,2 GB).'],
  ])('statusCleared(%d, %s) is %s', (files, size, text) => {
    expect(UiText.statusCleared(files, size)).toBe(text);
  });

  it('builds the remaining texts', () => {
    expect(UiText.showAllSources(8)).toBe('Visa alla 8 hämtade avsnitt');
    expect(UiText.gpuUsed('Radeon RX 7600', '8,0 GB')).toBe(
      'Grafikkort: Radeon RX 7600 (8,0 GB). Tavro använder det för snabba svar.',
    );
    expect(UiText.statusDiskFree('12,3 GB')).toBe('Tavro tar totalt så här mycket plats. Ledigt på disken: 12,3 GB.');
    expect(UiText.statusGenerated('14 dec. 2026 16:02')).toBe(
      'Avläst 14 dec. 2026 16:02. Diskstorlekar mäts när sidan öppnas eller uppdateras.',
    );
    expect(UiText.updateBody('0.4.0', '0.3.0')).toBe('Tavro 0.4.0 finns att hämta. Du har 0.3.0. Vill du uppdatera nu?');
  });

  it('names the configured hosts', () => {
    expect(UiText.updateCheckHint.startsWith(`Tavro frågar ${UPDATE_HOST} vid varje start`)).toBe(true);
    expect(UiText.downloadSource.startsWith(`Modellerna hämtas från ${MODEL_HOST} och kontrolleras`)).toBe(true);
  });
});

describe('state words', () => {
  it('maps known values and shows others unchanged', () => {
    expect(stateWord(UiText.statusDocStates, 'indexed')).toBe('indexerade');
    expect(stateWord(UiText.statusWatchStates, 'stopped')).toBe('avstängd');
    expect(stateWord(UiText.statusEngineStates, 'stopped')).toBe('avstängd (startar vid behov)');
    expect(stateWord(UiText.statusDocStates, 'orphan')).toBe('orphan');
    expect(stateWord(UiText.statusEngineStates, 'toString')).toBe('toString');
  });
});

describe('texts that do not name Windows', () => {
  it('changes the four texts that gave Windows advice', () => {
    expect(UiText.appearanceHint).toBe('Följ systemet eller välj ljust eller mörkt läge.');
    expect(UiText.ocrHint).toBe('Läser text ur bildfiler och skannade PDF-sidor med textigenkänningen Tesseract.');
    expect(UiText.ocrUnavailable).toBe(
      'OCR är inte tillgängligt: Tesseract saknar ett igenkänningsspråk (installera paketet tesseract-ocr-swe eller tesseract-ocr-eng).',
    );
    expect(paletteKeywords['theme-system']).toBe('tema system');
  });

  it('leaves no text or keyword naming Windows', () => {
    const texts = [
      ...Object.values(UiText).flatMap((v) =>
        typeof v === 'string' ? [v] : typeof v === 'object' ? Object.values(v) : [],
      ),
      ...Object.values(paletteKeywords),
    ];
    expect(texts.filter((t) => /windows/i.test(t))).toEqual([]);
  });
});
