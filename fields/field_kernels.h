// The vector loops of the rows of plain layouts (records to CSV and back):
// whether this CPU, with the byte kernel in use, runs them. They take the
// AVX-512 byte kernel's instructions and VBMI2's compress and expand; when
// another kernel is in use (one forced, or a CPU without them) the rows go
// the scalar way, which stays the reference.
#pragma once

bool avx512_rows_usable();
