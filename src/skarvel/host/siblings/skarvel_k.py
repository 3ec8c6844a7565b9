"""Sibling module that skarvel_recon's hosts install beside it; nothing of it is used."""
