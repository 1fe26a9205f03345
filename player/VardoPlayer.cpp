// placeholder until the stand-in player lands
