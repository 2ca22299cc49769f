// The C functions of the PDF engine library (libpdfium.so) that the PDF child resolves
// by name, with the records, codes and flags they take. Written from what the child
// relies on of each function; a library that exports these names with these shapes
// can stand in for ours.
//
// Both sides use this header: platform/pdfium implements the functions over MuPDF, and
// the child declares its function-pointer table from the aliases below, so the two
// cannot drift apart.
//
// Threads: the library is not thread-safe. One thread makes every call, from
// FPDF_InitLibrary on. Handles belong to the caller until the matching close or
// destroy function; a page must be closed before its document.
#pragma once

#include <cstdint>

extern "C" {

using FPDF_BOOL = int;
using FPDF_DWORD = unsigned int;
using FPDF_WCHAR = unsigned short;  // one UTF-16 code unit
using FPDF_BYTESTRING = const char*;

// Opaque handles: the library decides what they point at.
using FPDF_DOCUMENT = struct fpdf_document_t__*;
using FPDF_PAGE = struct fpdf_page_t__*;
using FPDF_TEXTPAGE = struct fpdf_textpage_t__*;
using FPDF_PAGEOBJECT = struct fpdf_pageobject_t__*;
using FPDF_BITMAP = struct fpdf_bitmap_t__*;
using FPDF_FORMHANDLE = struct fpdf_form_handle_t__*;

// How the library reads a document: `m_GetBlock` copies `size` bytes from
// `position` into `buffer` and returns non-zero on success. The record and the bytes
// behind it must outlive the document.
struct FPDF_FILEACCESS {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* m_Param;
};

// The form-filling callbacks. Version 1 of the record; the child sets no callback, as
// it only draws the fields and never interacts with them. The slots are kept as
// untyped pointers in their order, so the record has the size and layout the library
// reads.
struct FPDF_FORMFILLINFO {
  int version;
  void* Release;
  void* FFI_Invalidate;
  void* FFI_OutputSelectedRect;
  void* FFI_SetCursor;
  void* FFI_SetTimer;
  void* FFI_KillTimer;
  void* FFI_GetLocalTime;
  void* FFI_OnChange;
  void* FFI_GetPage;
  void* FFI_GetCurrentPage;
  void* FFI_GetRotation;
  void* FFI_ExecuteNamedAction;
  void* FFI_SetTextFieldFocus;
  void* FFI_DoURIAction;
  void* FFI_DoGoToAction;
  void* m_pJsPlatform;
};

// The four corners of an object's transformed outline, in page units.
struct FS_QUADPOINTSF {
  float x1, y1, x2, y2, x3, y3, x4, y4;
};

}  // extern "C"

namespace tavro::pdfium {

// FPDF_GetLastError after a refused document.
inline constexpr unsigned long FPDF_ERR_SUCCESS = 0;
inline constexpr unsigned long FPDF_ERR_UNKNOWN = 1;
inline constexpr unsigned long FPDF_ERR_FILE = 2;
inline constexpr unsigned long FPDF_ERR_FORMAT = 3;
inline constexpr unsigned long FPDF_ERR_PASSWORD = 4;
inline constexpr unsigned long FPDF_ERR_SECURITY = 5;
inline constexpr unsigned long FPDF_ERR_PAGE = 6;

// FPDF_GetFormType.
inline constexpr int FORMTYPE_NONE = 0;
inline constexpr int FORMTYPE_ACRO_FORM = 1;

// FPDFPageObj_GetType.
inline constexpr int FPDF_PAGEOBJ_UNKNOWN = 0;
inline constexpr int FPDF_PAGEOBJ_TEXT = 1;
inline constexpr int FPDF_PAGEOBJ_PATH = 2;
inline constexpr int FPDF_PAGEOBJ_IMAGE = 3;
inline constexpr int FPDF_PAGEOBJ_SHADING = 4;
inline constexpr int FPDF_PAGEOBJ_FORM = 5;

// FPDFBitmap_CreateEx: 4 bytes a pixel, blue, green, red, alpha in memory order.
inline constexpr int FPDFBitmap_BGRA = 4;

// Render flags: draw annotations; write red, green, blue, alpha instead of blue first.
inline constexpr int FPDF_ANNOT = 0x01;
inline constexpr int FPDF_REVERSE_BYTE_ORDER = 0x10;

// The signatures, one alias per function; the child's table holds a pointer of each.
using InitLibraryFn = void();
using LoadCustomDocumentFn = FPDF_DOCUMENT(FPDF_FILEACCESS* file, FPDF_BYTESTRING password);
using GetLastErrorFn = unsigned long();
using CloseDocumentFn = void(FPDF_DOCUMENT document);
using GetFormTypeFn = int(FPDF_DOCUMENT document);
using InitFormFillEnvironmentFn = FPDF_FORMHANDLE(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* info);
using ExitFormFillEnvironmentFn = void(FPDF_FORMHANDLE form);
using GetPageCountFn = int(FPDF_DOCUMENT document);
// Index from 0; null when the page cannot be loaded.
using LoadPageFn = FPDF_PAGE(FPDF_DOCUMENT document, int index);
using ClosePageFn = void(FPDF_PAGE page);
// The visible page's size (crop box, rotation applied) in page units.
using GetPageWidthFFn = float(FPDF_PAGE page);
using GetPageHeightFFn = float(FPDF_PAGE page);
// At most 500 000 characters of the page are taken: what its content shows beyond them
// is not read. Null when the text cannot be laid out; when that is for want of memory,
// the program's new-handler is called first, as for an allocation of its own.
using TextLoadPageFn = FPDF_TEXTPAGE(FPDF_PAGE page);
using TextClosePageFn = void(FPDF_TEXTPAGE text);
// The text inside a rectangle measured from the visible page's bottom-left corner, as
// UTF-16 code units: "\r\n" between lines, pieces of one line on one baseline (a
// justified line's words) joined with a space; U+0002 at a line's end when a word goes
// on in the next line of the same block (which starts in lower case, and not with "och",
// "eller", "samt" or "respektive": "kvalitets- och"), in place of the hyphen that broke
// it, or after it when the hyphen follows a digit, a capital letter or a word of one
// letter ("1900-talet", "EU-länderna", "e-post").
// Without a buffer (or with `length` 0) the number of code units; otherwise
// at most `length` units copied and their number returned.
using TextGetBoundedTextFn = int(FPDF_TEXTPAGE text, double left, double top, double right,
                                 double bottom, FPDF_WCHAR* buffer, int length);
// The page's top-level content objects; those inside form objects are not counted.
using PageCountObjectsFn = int(FPDF_PAGE page);
using PageGetObjectFn = FPDF_PAGEOBJECT(FPDF_PAGE page, int index);
using PageObjGetTypeFn = int(FPDF_PAGEOBJECT object);
using PageObjGetRotatedBoundsFn = FPDF_BOOL(FPDF_PAGEOBJECT object, FS_QUADPOINTSF* quad);
// Null for a size under one pixel or too large to allocate. `first_scan` null: the
// library owns the pixels; `stride` 0: the library chooses it.
using BitmapCreateExFn = FPDF_BITMAP(int width, int height, int format, void* first_scan,
                                     int stride);
// `color` is 0xAARRGGBB.
using BitmapFillRectFn = FPDF_BOOL(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                   FPDF_DWORD color);
// Draws the page scaled into the rectangle; form fields are left to FPDF_FFLDraw once
// the document has a form environment.
using RenderPageBitmapFn = void(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                int size_x, int size_y, int rotate, int flags);
using FFLDrawFn = void(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                       int start_y, int size_x, int size_y, int rotate, int flags);
using BitmapGetBufferFn = void*(FPDF_BITMAP bitmap);
using BitmapGetStrideFn = int(FPDF_BITMAP bitmap);
using BitmapGetWidthFn = int(FPDF_BITMAP bitmap);
using BitmapGetHeightFn = int(FPDF_BITMAP bitmap);
using BitmapDestroyFn = void(FPDF_BITMAP bitmap);

}  // namespace tavro::pdfium
