// Debug log: written by the application layer (see Log.h).
