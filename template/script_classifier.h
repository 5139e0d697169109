// Marks the server script regions of a tokenized document and parses every tag.
#ifndef QUILLMERE_TEMPLATE_SCRIPT_CLASSIFIER_H_
#define QUILLMERE_TEMPLATE_SCRIPT_CLASSIFIER_H_

#include <string_view>

#include "template/segment.h"

// Parses every Tag segment, recording attributes only for tags named SCRIPT or SPECIAL (the only
// ones read afterwards), drops the attributes of tags whose name begins with '!', and turns each
// region from a SCRIPT tag with RUNON=SERVER to the next /SCRIPT tag into Suppressed and Script
// segments. A Script segment's language is the opening tag's LANGUAGE value, else
// `defaultLanguage` (the defaultLanguage setting), which the list keeps (scriptLanguage). Changes
// `segments` in place and yields it; yields nullptr, changing nothing, when either pointer is
// nullptr.
SegmentList* classifyScripts(const DocumentBuffer* document, SegmentList* segments,
                             std::string_view defaultLanguage);

#endif  // QUILLMERE_TEMPLATE_SCRIPT_CLASSIFIER_H_
