"""The package version: the product version of the library it belongs to."""
__version__ = "1.0.0.1"
