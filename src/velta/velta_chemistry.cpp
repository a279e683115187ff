/* Name tables of the model: the tracked elements with the look-up of an
 * element's slot, and the labels of the catalogue apertures. */
#include <cstdio>
#include <cstring>

#include "../allvars.h"
#include "../proto.h"
#include "velta_vars.h"

char ElementNames[BG_NELEMENTS][ELEMENT_NAME_LENGTH];
char ApertureNames[NUM_APERTURES][APERTURE_NAME_LENGTH];

namespace {

const char *const element_names[BG_NELEMENTS] = {"Hydrogen", "Helium",    "Carbon",  "Nitrogen", "Oxygen",
                                                 "Neon",     "Magnesium", "Silicon", "Iron"};

const char *const aperture_names[NUM_APERTURES] = {"001kpc", "003kpc", "005kpc", "010kpc", "020kpc",
                                                   "030kpc", "040kpc", "050kpc", "070kpc", "100kpc"};

}  // namespace

/* Fills the element table and the specific energy of type Ia ejecta: the
 * temperature mu m_p v^2 / (3 k) of gas with mu = 1.22 moving at the ejecta
 * speed, turned into a specific thermal energy in internal units
 * (9.853123385434018e-09 is 1.22 m_p / (1.5 k)). */
void velta_init_chemistry(void)
{
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      strncpy(ElementNames[k], element_names[k], ELEMENT_NAME_LENGTH - 1);
      ElementNames[k][ELEMENT_NAME_LENGTH - 1] = 0;
    }

  double v_cgs = All.SNIa_EjectaVelocity_KMpS * 1e5;
  All.EjectaInternalEnergy = v_cgs * v_cgs * 1.22 * PROTONMASS / 3 / BOLTZMANN /
                             (9.853123385434018e-09 * All.UnitEnergy_in_cgs / All.UnitMass_in_g);
}

void velta_initialize_aperturenames(void)
{
  for(int k = 0; k < NUM_APERTURES; k++)
    {
      strncpy(ApertureNames[k], aperture_names[k], APERTURE_NAME_LENGTH - 1);
      ApertureNames[k][APERTURE_NAME_LENGTH - 1] = 0;
    }
}

/* Slot 0..8 of an element in every per-element array, -1 when it is not
 * tracked; names compare exactly, case included. */
int element_index(const char *name)
{
  for(int k = 0; k < BG_NELEMENTS; k++)
    if(strcmp(ElementNames[k], name) == 0)
      return k;
  return -1;
}

/* 0 when the element is tracked, -1 when it is not. */
int element_present(const char *name)
{
  return element_index(name) >= 0 ? 0 : -1;
}

int get_element_index(const char *const *table, int size, const char *name)
{
  for(int k = 0; k < size; k++)
    if(strcmp(table[k], name) == 0)
      return k;
  return -1;
}
