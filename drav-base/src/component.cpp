// drav_base component
