"""A first look at zorv: the error classes."""
import zorv

err = zorv.ZORVError.io("disk full")
print("error:", err, "|", repr(err))
print("variants:", [name for name in dir(zorv.ZORVError) if name[:1].isupper()])
print("submodules:", [n for n in zorv.__all__ if n.islower()])
