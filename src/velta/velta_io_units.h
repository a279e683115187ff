/* The physical quantity of an output block or catalogue field, as the two
 * tables name it; cgs_factor turns it into the factor from a stored value
 * to cgs, from the unit fields of All at the time of the call. */
#ifndef VELTA_IO_UNITS_H
#define VELTA_IO_UNITS_H

enum cgs_unit {
  UNIT_NONE, /* a pure number: 1 */
  UNIT_ZERO, /* values of no physical scale that the table knows: 0 */
  UNIT_LENGTH,
  UNIT_VELOCITY,
  UNIT_VELOCITY_SQUARED,
  UNIT_MASS,
  UNIT_MASS_PER_TIME,
  UNIT_DENSITY,
  UNIT_PRESSURE,
  UNIT_ENERGY,
  UNIT_ENTROPY,
  UNIT_SOUND_SPEED,
  UNIT_INERTIA,
  UNIT_SPECIFIC_ANGMOM,
  UNIT_SOLAR_MASS_PER_YEAR,
  UNIT_GIGAYEAR,
  UNIT_MISSING /* the catalogue field has no units: asking stops the run */
};

double cgs_factor(enum cgs_unit unit);

#endif
