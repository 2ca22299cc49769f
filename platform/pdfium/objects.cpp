// The top-level objects of a page's content stream, as a walk of its operators: one
// path object per painted path, one text object per text-showing operator, one image
// object per image (XObject or inline) with the outline its matrix gives the unit
// square. Form objects are listed but not entered.
#include <vector>

#include "platform/pdfium/detail/engine.hpp"

namespace tavro::pdfium::detail {
namespace {

struct Walk {
  std::vector<fpdf_pageobject_t__>* objects = nullptr;
  std::vector<fz_matrix> saved;
  fz_matrix ctm = fz_identity;
};

// MuPDF allocates the processor as plain zeroed memory; the walk lives beside it.
struct Processor {
  pdf_processor super;
  Walk* walk;
};

Walk& walk_of(pdf_processor* proc) { return *reinterpret_cast<Processor*>(proc)->walk; }

void add(pdf_processor* proc, int type) {
  walk_of(proc).objects->push_back(fpdf_pageobject_t__{type, {}, false});
}

void add_image(pdf_processor* proc) {
  Walk& walk = walk_of(proc);
  walk.objects->push_back(fpdf_pageobject_t__{
      FPDF_PAGEOBJ_IMAGE, fz_transform_quad(fz_quad_from_rect(fz_unit_rect), walk.ctm), true});
}

void op_q(fz_context*, pdf_processor* proc) {
  Walk& walk = walk_of(proc);
  walk.saved.push_back(walk.ctm);
}

void op_Q(fz_context*, pdf_processor* proc) {
  Walk& walk = walk_of(proc);
  if (walk.saved.empty()) return;
  walk.ctm = walk.saved.back();
  walk.saved.pop_back();
}

void op_cm(fz_context*, pdf_processor* proc, float a, float b, float c, float d, float e, float f) {
  Walk& walk = walk_of(proc);
  walk.ctm = fz_concat(fz_make_matrix(a, b, c, d, e, f), walk.ctm);
}

void op_path(fz_context*, pdf_processor* proc) { add(proc, FPDF_PAGEOBJ_PATH); }
void op_Tj(fz_context*, pdf_processor* proc, char*, size_t) { add(proc, FPDF_PAGEOBJ_TEXT); }
void op_TJ(fz_context*, pdf_processor* proc, pdf_obj*) { add(proc, FPDF_PAGEOBJ_TEXT); }
void op_dquote(fz_context*, pdf_processor* proc, float, float, char*, size_t) {
  add(proc, FPDF_PAGEOBJ_TEXT);
}
void op_BI(fz_context*, pdf_processor* proc, fz_image*, const char*) { add_image(proc); }
void op_Do_image(fz_context*, pdf_processor* proc, const char*, fz_image*) { add_image(proc); }
void op_sh(fz_context*, pdf_processor* proc, const char*, fz_shade*) {
  add(proc, FPDF_PAGEOBJ_SHADING);
}
void op_Do_form(fz_context*, pdf_processor* proc, const char*, pdf_obj*, pdf_obj*) {
  add(proc, FPDF_PAGEOBJ_FORM);
}

// Reads the objects once per page; a content stream that fails part-way keeps the
// objects before the fault.
void read_objects(fpdf_page_t__& page) {
  if (page.objects_read) return;
  page.objects_read = true;
  fz_context* ctx = context();
  Walk walk;
  walk.objects = &page.objects;
  Processor* proc = nullptr;
  fz_try(ctx) proc = static_cast<Processor*>(pdf_new_processor(ctx, sizeof(Processor)));
  fz_catch(ctx) return;
  proc->walk = &walk;
  pdf_processor& ops = proc->super;
  ops.op_q = op_q;
  ops.op_Q = op_Q;
  ops.op_cm = op_cm;
  ops.op_S = ops.op_s = ops.op_F = ops.op_f = ops.op_fstar = op_path;
  ops.op_B = ops.op_Bstar = ops.op_b = ops.op_bstar = op_path;
  ops.op_Tj = ops.op_squote = op_Tj;
  ops.op_TJ = op_TJ;
  ops.op_dquote = op_dquote;
  ops.op_BI = op_BI;
  ops.op_Do_image = op_Do_image;
  ops.op_sh = op_sh;
  ops.op_Do_form = op_Do_form;
  pdf_page* pdf = page.pdf;
  fz_try(ctx) {
    pdf_process_contents(ctx, &ops, pdf->doc, pdf_page_resources(ctx, pdf),
                         pdf_page_contents(ctx, pdf), nullptr);
    pdf_close_processor(ctx, &ops);
  }
  fz_always(ctx) pdf_drop_processor(ctx, &ops);
  fz_catch(ctx) {}
}

}  // namespace
}  // namespace tavro::pdfium::detail

using namespace tavro::pdfium;

TAVRO_PDFIUM_EXPORT int FPDFPage_CountObjects(FPDF_PAGE page) try {
  if (page == nullptr) return -1;
  detail::read_objects(*page);
  return static_cast<int>(std::min<std::size_t>(page->objects.size(), INT32_MAX));
} catch (...) {
  return -1;
}

TAVRO_PDFIUM_EXPORT FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index) try {
  if (page == nullptr || index < 0) return nullptr;
  detail::read_objects(*page);
  if (static_cast<std::size_t>(index) >= page->objects.size()) return nullptr;
  return &page->objects[static_cast<std::size_t>(index)];
} catch (...) {
  return nullptr;
}

TAVRO_PDFIUM_EXPORT int FPDFPageObj_GetType(FPDF_PAGEOBJECT object) {
  return object == nullptr ? FPDF_PAGEOBJ_UNKNOWN : object->type;
}

TAVRO_PDFIUM_EXPORT FPDF_BOOL FPDFPageObj_GetRotatedBounds(FPDF_PAGEOBJECT object,
                                                           FS_QUADPOINTSF* quad) {
  if (object == nullptr || quad == nullptr || !object->has_outline) return 0;
  const fz_quad& q = object->outline;
  *quad = FS_QUADPOINTSF{q.ll.x, q.ll.y, q.lr.x, q.lr.y, q.ur.x, q.ur.y, q.ul.x, q.ul.y};
  return 1;
}
