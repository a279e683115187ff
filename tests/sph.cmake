# SPH: density and smoothing lengths, viscosity and diffusion switches,
# against lattices, linear velocity fields and direct sums over all pairs.
pcx_add_mpi_test(sph_density
                 SOURCES sph_density.cpp sph_support.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
# Hydrodynamic force, energy injection and the signal-velocity pass.
pcx_add_mpi_test(sph_hydro
                 SOURCES sph_hydro.cpp sph_support.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
