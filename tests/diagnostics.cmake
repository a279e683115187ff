# Diagnostics: the two-point correlation function against direct pair counts
# and a Poisson box.
pcx_add_mpi_test(diagnostics_twopoint
                 SOURCES diagnostics_twopoint.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
