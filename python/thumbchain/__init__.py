"""thumbchain on NumPy arrays: load pictures, run filter chains and write the results.

    import thumbchain
    pixels, params = thumbchain.load("photo.jpg")        # (height, width, 3) uint8, R, G, B
    result = thumbchain.run(pixels, "warm.json")           # a preset file, JSON text or dict
    thumbchain.save("photo.png", result)
"""

from ._thumbchain import (ChainError, Error, LoadError, LoadWarning, SaveError, formats,
                          list_filters, load, run, save, set_limits)

__all__ = ["ChainError", "Error", "LoadError", "LoadWarning", "SaveError", "formats",
           "list_filters", "load", "run", "save", "set_limits"]
