/*
 * Empties a helper context: an owned header is deleted, a borrowed one only dropped, and the
 * pointer becomes null.
 */
#include "engine/container/volume/helper_context.h"

#include "engine/container/header/itv_header.h"

void clearHelperContext(TVHelperContext* context) {
    if (!context) return;
    if (context->header && !context->headerBorrowed) delete context->header;
    context->header = nullptr;
    context->keyData.clear();
    clearVolumeInfo(&context->volumeInfo);
}
