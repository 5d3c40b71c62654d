// The one way into BLAS and LAPACK: every file that calls a BLAS or LAPACK
// routine includes this header (never <cblas.h> directly) and uses the
// routine's usual name (cblas_dgemm, dpotrf_, openblas_set_num_threads).
//
// The OpenBLAS of the scipy-openblas32 wheel, which Python builds link,
// exports every symbol with a prefix (scipy_cblas_dgemm, scipy_dpotrf_) so
// that it never clashes with another BLAS loaded into the same process; its
// cblas.h declares the prefixed names only. The build defines
// ZELVO_BLAS_SYMBOL_PREFIX to that prefix, and the macros below map each
// routine the core calls onto its exported name. A system OpenBLAS defines
// no prefix and the names map onto themselves. A routine missing here does
// not compile against the prefixed cblas.h (CBLAS) or fails to resolve when
// the extension module loads (LAPACK): add it to the list.
#pragma once

#ifdef ZELVO_BLAS_SYMBOL_PREFIX
#define ZELVO_BLAS_CONCAT_(prefix, name) prefix##name
#define ZELVO_BLAS_CONCAT(prefix, name) ZELVO_BLAS_CONCAT_(prefix, name)
#define ZELVO_BLAS_NAME(name) ZELVO_BLAS_CONCAT(ZELVO_BLAS_SYMBOL_PREFIX, name)
#else
#define ZELVO_BLAS_NAME(name) name
#endif

// CBLAS
#define cblas_ddot ZELVO_BLAS_NAME(cblas_ddot)
#define cblas_dgemm ZELVO_BLAS_NAME(cblas_dgemm)
#define cblas_dgemv ZELVO_BLAS_NAME(cblas_dgemv)
#define cblas_dsyrk ZELVO_BLAS_NAME(cblas_dsyrk)

// LAPACK, Fortran interface (declared in numerics/lapack.hpp)
#define dgetrf_ ZELVO_BLAS_NAME(dgetrf_)
#define dgetrs_ ZELVO_BLAS_NAME(dgetrs_)
#define dpotrf_ ZELVO_BLAS_NAME(dpotrf_)
#define dpotri_ ZELVO_BLAS_NAME(dpotri_)
#define dsyev_ ZELVO_BLAS_NAME(dsyev_)
#define dsyevr_ ZELVO_BLAS_NAME(dsyevr_)

// OpenBLAS's own controls
#define openblas_get_num_threads ZELVO_BLAS_NAME(openblas_get_num_threads)
#define openblas_set_num_threads ZELVO_BLAS_NAME(openblas_set_num_threads)

#include <cblas.h>
