// Documents, forms and pages: opening a document through the caller's block reader,
// the password check, and the visible size of each page.
#include <algorithm>
#include <cstdio>

#include "platform/pdfium/detail/engine.hpp"

namespace tavro::pdfium::detail {
namespace {

// A MuPDF stream over the caller's FPDF_FILEACCESS.
struct AccessStream {
  FPDF_FILEACCESS* access = nullptr;
  unsigned char buffer[64 * 1024];
};

int next_block(fz_context* ctx, fz_stream* stm, size_t) {
  auto* state = static_cast<AccessStream*>(stm->state);
  const auto length = static_cast<int64_t>(state->access->m_FileLen);
  if (stm->pos < 0 || stm->pos >= length) return EOF;
  const auto want = static_cast<unsigned long>(
      std::min<int64_t>(length - stm->pos, static_cast<int64_t>(sizeof state->buffer)));
  if (state->access->m_GetBlock(state->access->m_Param, static_cast<unsigned long>(stm->pos),
                                state->buffer, want) == 0) {
    fz_throw(ctx, FZ_ERROR_GENERIC, "read error");
  }
  stm->rp = state->buffer;
  stm->wp = state->buffer + want;
  stm->pos += static_cast<int64_t>(want);
  return *stm->rp++;
}

void seek_block(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  auto* state = static_cast<AccessStream*>(stm->state);
  const auto length = static_cast<int64_t>(state->access->m_FileLen);
  if (whence == SEEK_END) offset += length;
  if (whence == SEEK_CUR) offset += stm->pos;
  stm->pos = std::clamp<int64_t>(offset, 0, length);
  stm->rp = stm->wp = state->buffer;
}

void drop_block(fz_context*, void* state) { delete static_cast<AccessStream*>(state); }

}  // namespace
}  // namespace tavro::pdfium::detail

using namespace tavro::pdfium;

TAVRO_PDFIUM_EXPORT FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* access,
                                                          FPDF_BYTESTRING password) {
  fz_context* ctx = detail::context();
  if (ctx == nullptr || access == nullptr || access->m_GetBlock == nullptr) {
    detail::set_last_error(FPDF_ERR_FILE);
    return nullptr;
  }
  auto* state = new detail::AccessStream;
  state->access = access;
  fz_stream* stream = nullptr;
  pdf_document* pdf = nullptr;
  fz_try(ctx) {
    stream = fz_new_stream(ctx, state, detail::next_block, detail::drop_block);
    stream->seek = detail::seek_block;
  }
  fz_catch(ctx) {
    delete state;
    detail::set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  fz_try(ctx) pdf = pdf_open_document_with_stream(ctx, stream);
  fz_always(ctx) fz_drop_stream(ctx, stream);  // the document keeps its own reference
  fz_catch(ctx) pdf = nullptr;
  if (pdf == nullptr) {
    detail::set_last_error(FPDF_ERR_FORMAT);
    return nullptr;
  }
  volatile int locked = 0;  // set inside fz_try, read after a longjmp
  fz_try(ctx) {
    if (pdf_needs_password(ctx, pdf)) {
      locked = pdf_authenticate_password(ctx, pdf, password != nullptr ? password : "") ? 0 : 1;
    }
  }
  fz_catch(ctx) locked = 2;
  if (locked != 0) {
    fz_drop_document(ctx, &pdf->super);
    detail::set_last_error(locked == 1 ? FPDF_ERR_PASSWORD : FPDF_ERR_SECURITY);
    return nullptr;
  }
  // MuPDF repairs what it can and opens even a file whose catalog is lost (one cut
  // short, say) as a document without pages; without a page tree it is no PDF we can
  // read.
  volatile int has_pages = 0;  // set inside fz_try, read after a longjmp
  fz_try(ctx) {
    pdf_obj* pages = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages");
    has_pages = pdf_is_dict(ctx, pages) ? 1 : 0;
  }
  fz_catch(ctx) has_pages = 0;
  if (has_pages == 0) {
    fz_drop_document(ctx, &pdf->super);
    detail::set_last_error(FPDF_ERR_FORMAT);
    return nullptr;
  }
  detail::set_last_error(FPDF_ERR_SUCCESS);
  return new fpdf_document_t__{pdf, false};
}

TAVRO_PDFIUM_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  if (document == nullptr) return;
  fz_drop_document(detail::context(), &document->pdf->super);
  delete document;
}

TAVRO_PDFIUM_EXPORT int FPDF_GetFormType(FPDF_DOCUMENT document) {
  if (document == nullptr) return FORMTYPE_NONE;
  fz_context* ctx = detail::context();
  int fields = 0;
  fz_try(ctx) {
    pdf_obj* form = pdf_dict_getp(ctx, pdf_trailer(ctx, document->pdf), "Root/AcroForm/Fields");
    fields = pdf_is_array(ctx, form) ? pdf_array_len(ctx, form) : 0;
  }
  fz_catch(ctx) fields = 0;
  return fields > 0 ? FORMTYPE_ACRO_FORM : FORMTYPE_NONE;
}

TAVRO_PDFIUM_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                    FPDF_FORMFILLINFO* info) {
  if (document == nullptr || info == nullptr) return nullptr;
  document->has_form_environment = true;
  return new fpdf_form_handle_t__{document};
}

TAVRO_PDFIUM_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE form) {
  if (form == nullptr) return;
  form->document->has_form_environment = false;
  delete form;
}

TAVRO_PDFIUM_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  if (document == nullptr) return 0;
  fz_context* ctx = detail::context();
  int count = 0;
  // The page tree's /Count is believed, but a document cannot hold more pages than it
  // has objects: a count that claims millions of pages in a small file is cut down to
  // that, so a walk over the pages ends in time.
  fz_try(ctx) {
    count = std::min(pdf_count_pages(ctx, document->pdf), pdf_xref_len(ctx, document->pdf));
  }
  fz_catch(ctx) count = 0;
  return count < 0 ? 0 : count;
}

TAVRO_PDFIUM_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index) {
  if (document == nullptr || index < 0) return nullptr;
  fz_context* ctx = detail::context();
  pdf_page* page = nullptr;
  fz_rect bounds = fz_empty_rect;
  fz_try(ctx) page = pdf_load_page(ctx, document->pdf, index);
  fz_catch(ctx) return nullptr;
  fz_try(ctx) bounds = fz_bound_page(ctx, &page->super);
  fz_catch(ctx) {
    fz_drop_page(ctx, &page->super);
    return nullptr;
  }
  return new fpdf_page_t__{document, page, bounds, false, {}};
}

TAVRO_PDFIUM_EXPORT void FPDF_ClosePage(FPDF_PAGE page) {
  if (page == nullptr) return;
  fz_drop_page(detail::context(), &page->pdf->super);
  delete page;
}

TAVRO_PDFIUM_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page) {
  return page == nullptr ? 0.0F : page->bounds.x1 - page->bounds.x0;
}

TAVRO_PDFIUM_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page) {
  return page == nullptr ? 0.0F : page->bounds.y1 - page->bounds.y0;
}
