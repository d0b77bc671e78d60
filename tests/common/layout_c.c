/* The shared records as a module program written in C sees them. */
#include "layout_rows.h"

const ZelLayoutRow zel_c_layout_rows[] = {ZEL_LAYOUT_ROWS};
const size_t zel_c_layout_row_count = sizeof(zel_c_layout_rows) / sizeof(zel_c_layout_rows[0]);
