// Marks the server script regions of a tokenized document and parses every tag.
#ifndef QUILLMERE_TEMPLATE_SCRIPT_CLASSIFIER_H_
#define QUILLMERE_TEMPLATE_SCRIPT_CLASSIFIER_H_

#include <cstdint>
#include <string_view>

#include "template/segment.h"

enum class RegionState : std::uint8_t {
  OutsideRegion = 0,  // not inside a server script region
  InsideRegion = 1,   // after a SCRIPT tag with RUNON=SERVER, before the /SCRIPT that ends it
};

// A region's language as a Script segment holds it: a range of the document, the one-space text or
// the defaultLanguage setting.
struct ScriptLanguage {
  std::int32_t offset = kDefaultLanguageOffset;
  std::int32_t length = 0;
};

// Where a walk through a document's segments stands with respect to server script regions.
struct ScriptRegion {
  RegionState state = RegionState::OutsideRegion;
  ScriptLanguage language;  // the language of the current region
};

// Parses every Tag segment, recording attributes only for tags named SCRIPT or SPECIAL (the only
// ones read afterwards), drops the attributes of tags whose name begins with '!', and turns each
// region from a SCRIPT tag with RUNON=SERVER to the next /SCRIPT tag into Suppressed and Script
// segments. A Script segment's language is the opening tag's LANGUAGE value, else
// `defaultLanguage` (the defaultLanguage setting), which the list keeps (scriptLanguage). Changes
// `segments` in place and yields it; yields nullptr, changing nothing, when either pointer is
// nullptr.
SegmentList* classifyScripts(const DocumentBuffer* document, SegmentList* segments,
                             std::string_view defaultLanguage);

// One step of classifyScripts: parses `segment`, a segment of `list` (recording its attributes in
// list.attributes as classifyScripts does), and turns it into what classifyScripts makes of it,
// `region` being where the segments before it left the walk. For a walk that classifies each
// segment as the tokenizer yields it; the language of a region that names none is
// list.defaultLanguage, which the caller sets.
void classifySegment(const DocumentBuffer& document, SegmentList& list, Segment& segment,
                     ScriptRegion& region);

#endif  // QUILLMERE_TEMPLATE_SCRIPT_CLASSIFIER_H_
