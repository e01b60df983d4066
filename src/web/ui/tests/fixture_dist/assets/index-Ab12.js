import("./Zeta-9f.js");
