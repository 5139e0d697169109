// Splits a document into text, tag and comment segments with one forward scan.
#ifndef QUILLMERE_TEMPLATE_TOKENIZER_H_
#define QUILLMERE_TEMPLATE_TOKENIZER_H_

#include <memory>

#include "template/segment.h"

// Yields the segment list of `document`: the placeholder, then Text, Tag and Comment segments that
// cover every byte from 0 to length-1 exactly once, in order. Yields nullptr when `document` is
// nullptr; a document without bytes, or with a length of 0 or less, yields only the placeholder.
// The caller owns the list; it refers to the document, which must outlive it.
std::unique_ptr<SegmentList> tokenizeDocument(const DocumentBuffer* document);

#endif  // QUILLMERE_TEMPLATE_TOKENIZER_H_
