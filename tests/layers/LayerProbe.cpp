// Compiled as part of one layer's library, this includes the header named by
// QEVA_PROBE_HEADER: the build of tests/layers expects it to fail when the
// header lies in a higher layer and to succeed when it lies in one the layer
// may use.
#include QEVA_PROBE_HEADER
