#pragma once

namespace qeva::bench {

// User and kernel time of the whole process so far, in seconds.
double ProcessCpuSeconds();

}  // namespace qeva::bench
