// A block's centres: c[s] = sum_j row[j] zb[j BLOCK + s] over j < i, summed
// in j order for every s, as the plain loop sums one sample's.
#ifndef TALVENOR_TILTING_CENTRES_H
#define TALVENOR_TILTING_CENTRES_H

#include "tilting.h"

namespace tilting {

void block_centres(const double *row, int i, const double *zb, double *c);
void block_centres_avx2(const double *row, int i, const double *zb, double *c);

}  // namespace tilting

#endif  // TALVENOR_TILTING_CENTRES_H
