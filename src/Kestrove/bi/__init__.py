"""Engine room of the package: data layer, modelling engine, auth, mail and algorithms."""
