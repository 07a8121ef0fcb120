"""A Python twin of the library's conditional and guard steps, as far as loading their modules
again touches them: a method that calls super() into a mixin of another module, and a guard
whose constructor calls super() into the conditional step it subclasses."""
