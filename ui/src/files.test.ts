import { describe, expect, it } from 'vitest';
import { file_kind, format_size } from './files';

describe('file_kind', () => {
  it.each([
    ['Rapport.PDF', 'pdf'],
    ['README', 'text'],
    ['bild.jpeg', 'image'],
    ['arkiv.tar.gz', 'text'],
    ['mapp.v2/anteckningar', 'text'],
    ['a/b/Brev.DocX', 'doc'],
    ['gammal.doc', 'doc'],
    ['text.odt', 'doc'],
    ['brev.rtf', 'doc'],
    ['budget.xlsx', 'sheet'],
    ['budget.ods', 'sheet'],
    ['bilder.pptx', 'slides'],
    ['bilder.odp', 'slides'],
    ['post.eml', 'mail'],
    ['sida.HTM', 'web'],
    ['skanning.tiff', 'image'],
    ['noter.markdown', 'md'],
    ['noter.md', 'md'],
    ['slut.', 'text'],
    // A name without a dot is its own extension, so it can still name a kind.
    ['pdf', 'pdf'],
    // Names of object members are not extensions.
    ['x.constructor', 'text'],
    ['x.__proto__', 'text'],
  ])('%s is %s', (path, kind) => {
    expect(file_kind(path)).toBe(kind);
  });
});

describe('format_size', () => {
  it.each([
    [1_073_741_823, '1024 MB'],
    [1_073_741_824, '1,0 GB'],
    [1_610_612_736, '1,5 GB'],
    [4_294_967_296, '4,0 GB'],
    [734_003_200, '700 MB'],
    [2.5 * 1_073_741_824, '2,5 GB'],
    [0, '0 MB'],
    [524_288, '1 MB'],
    [524_287, '0 MB'],
  ])('%d bytes are %s', (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });
});
