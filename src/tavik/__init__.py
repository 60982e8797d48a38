"""tavik: a fast, robust reader of PML (format version 9) event logs.

The reading itself is done by the C++ extension module ``_tavik_core``; this
package does not import it at import time, so pure-Python helpers such as
``tavik.testing`` work without a built extension.
"""
