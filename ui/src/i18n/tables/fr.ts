import { en, type StringTable } from "./en";

// French (addressing the user as "vous"). French typography puts a no-break
// space before ":" (\u00a0) and a narrow no-break space before "?" (\u202f).
const texts: StringTable = {
  mainNavigation: "Navigation principale",
  yourProducts: "Vos produits",
  explore: "Explorer",
  language: "Langue",
  settings: "Réglages",
  dismiss: "Fermer",

  categories: "Catégories",
  all: "Tous",
  standalones: "Applications autonomes",
  instruments: "Instruments",
  effects: "Effets",
  soundLibraries: "Banques de sons",
  standalone: "Application autonome",
  instrument: "Instrument",
  effect: "Effet",
  soundLibrary: "Banque de sons",

  installed: "Installé",
  incomplete: "Incomplet",
  notInstalled: "Non installé",
  updateAvailable: "Mise à jour disponible",
  updating: "Mise à jour en cours",
  queued: "En attente",
  selectedFormatsDetected: "Formats sélectionnés détectés",
  formatsMissing: "Un ou plusieurs formats sont manquants",
  readyForDevice: "Prêt pour cet appareil",
  newerVersionReady: "Une version plus récente est prête",
  installingVerifiedFiles: "Installation des fichiers vérifiés",
  waitingForOperation: "En attente de l’opération en cours",
  repair: "Réparer",
  install: "Installer",
  update: "Mettre à jour",
  authorising: "Autorisation de l’installation",
  downloading: "Téléchargement du programme d’installation signé",
  verifying: "Vérification du programme d’installation",
  uninstalling: "Désinstallation",
  version: "Version {version}",
  formatsDetected: "Formats détectés\u00a0: {formats}",
  missingFormats: "Formats manquants\u00a0: {formats}",
  systemInstallerFormats: "Dans le programme d’installation, sélectionnez {formats} sous Personnaliser.",

  productCount: "{count} produits sur cet appareil.",
  oneProduct: "1 produit sur cet appareil.",
  updatesAvailable: " {count} mises à jour disponibles.",
  oneUpdateAvailable: " 1 mise à jour disponible.",
  repairsNeeded: " {count} installations doivent être réparées.",
  oneRepairNeeded: " 1 installation doit être réparée.",
  everythingCurrent: " Tout est à jour.",
  updateAll: "Tout mettre à jour",
  loadingProducts: "Chargement de votre catalogue Kelvo…",
  exploreKelvo: "Découvrir Kelvo",
  noProductsInCategory: "Aucun produit dans cette catégorie.",

  availableProducts: "{count} produits disponibles",
  oneAvailableProduct: "1 produit disponible",
  inYourTesk: "Dans votre Tesk",

  openDetails: "Ouvrir les détails de {product}",
  productOptions: "Options de {product}",
  productDetails: "Détails du produit",
  releaseNotes: "Notes de version",
  uninstall: "Désinstaller",
  closeDetails: "Fermer les détails",
  beta: "Bêta",

  installPermissionTitle: "Installation automatique",
  installPermissionDescription:
    "Autorisez une seule fois Kelvo Tesk à installer et à mettre à jour des plug-ins aux emplacements standard de macOS.",
  installPermissionEnable: "Activer l’installation automatique",
  installPermissionWaiting:
    "Dans Réglages Système, autorisez Kelvo Tesk à s’exécuter en arrière-plan. Tesk poursuivra l’installation dès que vous l’aurez approuvée.",
  installPermissionOpenSettings: "Ouvrir Réglages Système",
  installPermissionFailed: "Impossible d’activer l’installation automatique. Veuillez réessayer.",
  installPermissionCheckFailed: "Tesk n’a pas pu vérifier les autorisations d’installation. Veuillez réessayer.",
  pleaseWait: "Veuillez patienter…",
  cancel: "Annuler",

  installPermissionApprovalRequired:
    "Autorisez Kelvo Tesk à s’exécuter en arrière-plan dans Réglages Système, puis relancez l’installation.",
  installPermissionUnavailable:
    "Le service d’installation de Kelvo Tesk est indisponible. Rouvrez Kelvo Tesk et réessayez.",
  systemInstallerNotCompleted:
    "Le programme d’installation s’est fermé avant que Tesk puisse confirmer les formats sélectionnés. Vous pouvez réessayer.",
  requestThrottled: "Veuillez patienter quelques secondes avant de réessayer.",

  closeSettings: "Fermer les réglages",
  pluginFormats: "Formats de plug-in",
  installDetectVst3: "Installer et détecter les plug-ins VST3.",
  installDetectAu: "Installer et détecter les plug-ins Audio Unit.",
  locations: "Emplacements",
  customVst3Path: "Dossier VST3 personnalisé",
  customVst3Description: "Utiliser un autre emplacement VST3 à la place de celui du système.",
  vst3Directory: "Dossier VST3",
  contentPath: "Chemin d’installation par défaut du contenu",
  choosePath: "Choisir\u00a0: {label}",
  teskUpdates: "Mises à jour de Tesk",
  checkUpdates: "Rechercher des mises à jour de Tesk",
  support: "Assistance",
  checkAutomatically: "Rechercher automatiquement",
  checkAutomaticallyDescription: "Rechercher les nouvelles versions de Kelvo Tesk au lancement et en arrière-plan.",
  installAutomatically: "Installer automatiquement",
  installAutomaticallyDescription:
    "Télécharger les mises à jour signées de Tesk et redémarrer lorsqu’aucune installation ni aucun formulaire n’est en cours. Une autorisation du système peut être nécessaire.",
  downloadAutomatically: "Télécharger automatiquement",
  downloadAutomaticallyDescription: "Préparer les mises à jour signées de Kelvo Tesk avant de proposer leur installation.",
  saveSettings: "Enregistrer les réglages",
  settingsSaved: "Réglages enregistrés.",

  teskUpdateFound: "Mise à jour disponible",
  teskUpdateDownloading: "Téléchargement de la mise à jour",
  teskUpdateReady: "Mise à jour prête",
  teskUpdateAutomaticRestart: "Kelvo Tesk redémarrera automatiquement.",
  teskUpdateWaitsForIdle: "Kelvo Tesk redémarrera dès qu’il pourra être mis à jour.",
  updatingTesk: "Mise à jour de Kelvo Tesk",
  teskUpdateReopening: "Kelvo Tesk se rouvrira automatiquement.",

  removeProduct: "Supprimer {product}\u202f?",
  removeDescription: "Les formats de plug-in sélectionnés seront supprimés de cet ordinateur.",
  removeCreativeData: "Supprimer aussi les données créatives",
  removeCreativeDataDescription:
    "Supprime également les préréglages locaux et les données du produit. Cette action est irréversible.",
  removing: "Suppression…",
  uninstalled: "{product} a été désinstallé.",

  uninstallTesk: "Désinstaller Kelvo Tesk",
  uninstallTeskQuestion: "Désinstaller Kelvo Tesk\u202f?",
  uninstallTeskDescription:
    "Seule l’application Kelvo Tesk sera supprimée. Vos produits installés et vos données créatives restent en place.",
  removingTesk: "Suppression de Tesk…",
};

export const fr: StringTable = { ...en, ...texts };
