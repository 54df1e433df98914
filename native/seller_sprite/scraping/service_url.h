// The host test of a capture, `domain in urlparse(url).netloc.lower()`,
// answered natively for plain URLs while `urlparse` is the standard library's.
#pragma once

#include "ref.h"

namespace tapedeck {

// 1 or 0 when `url` is an exact, printable-ASCII str of the form
// scheme://netloc[/?#...] without brackets in the netloc, `urlparse` (as the
// module sees it now) is the standard library's with everything it reads on
// its way, urlsplit's cache holds no answer for `url` and no hook would see
// urlparse's calls: then urlparse's netloc is found by its own rules here,
// and nothing it does can raise. -1 for everything else, which is
// urlparse's to answer. Sets no exception.
//
// What it does not do is leave the trace urlparse leaves in urlsplit's cache:
// no answer is kept there and the cache's counters (cache_info()) do not
// move. Entries and counters are the C wrapper's own, with no way in but a
// call of urlsplit through it, which is the very cost this test saves. The
// answers stay urlparse's, since one the cache holds is always taken from it;
// only a URL answered here and asked again after urllib.parse's settings were
// changed can tell, as urlparse then answers afresh where the standard
// library's way would have left the earlier answer in the cache.
int host_contains_without_urlparse(frame::Borrowed urlparse, frame::Borrowed url,
                                   frame::Borrowed domain);

// `needle in text.lower()` for an exact ASCII str `text` and an exact str
// `needle`, without making the lower-cased copy: 1 or 0; -1 for any other text.
int contains_lowered(frame::Borrowed text, frame::Borrowed needle);

}  // namespace tapedeck
