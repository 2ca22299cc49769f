// What the page shows about a file from its name and size alone: the kind that picks its
// icon, and the size in Swedish form. Both are pure functions; the screens that list
// documents and model files share them.

import type { LucideIcon } from 'lucide-preact';
import { FileCode, FileImage, FileSpreadsheet, FileText, Globe, Mail, Presentation } from 'lucide-preact';

export type FileKind = 'pdf' | 'doc' | 'sheet' | 'slides' | 'mail' | 'web' | 'image' | 'md' | 'text';

const KIND_BY_EXTENSION: Record<string, FileKind> = {
  pdf: 'pdf',
  docx: 'doc',
  doc: 'doc',
  odt: 'doc',
  rtf: 'doc',
  xlsx: 'sheet',
  xls: 'sheet',
  ods: 'sheet',
  pptx: 'slides',
  ppt: 'slides',
  odp: 'slides',
  eml: 'mail',
  html: 'web',
  htm: 'web',
  png: 'image',
  jpg: 'image',
  jpeg: 'image',
  gif: 'image',
  bmp: 'image',
  tif: 'image',
  tiff: 'image',
  md: 'md',
  markdown: 'md',
};

// The text after the last "." in lower case; a name without a dot is its own extension,
// which then matches no kind unless the whole name happens to read like one.
export function file_kind(path: string): FileKind {
  const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return Object.hasOwn(KIND_BY_EXTENSION, ext) ? KIND_BY_EXTENSION[ext] : 'text';
}

export const FILE_KIND_ICON: Record<FileKind, LucideIcon> = {
  pdf: FileText,
  doc: FileText,
  sheet: FileSpreadsheet,
  slides: Presentation,
  mail: Mail,
  web: Globe,
  image: FileImage,
  md: FileCode,
  text: FileText,
};

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

// From 1 GiB up the GiB with one decimal and a decimal comma ("2,5 GB"); below that the
// MiB rounded to a whole number ("700 MB").
export function format_size(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1).replace('.', ',')} GB`;
  return `${Math.round(bytes / MIB)} MB`;
}
